package main

// TunnelAuthorizer reports whether tunnelID names a live tunnel and auth is an
// acceptable data-plane auth token for it. The QUIC and DTLS listeners use it
// to admit clients.
type TunnelAuthorizer func(tunnelID, auth string) bool
