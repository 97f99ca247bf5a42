package main

import (
	"crypto/tls"
	"errors"
	"fmt"
	"net"
	"sort"
	"strings"
	"sync"
	"sync/atomic"
	"time"
)

type Options struct {
	Host              string
	Users             []devUser
	AgentToken        string // issued to the first user at start
	TokenSecret       []byte // signs three-part tokens
	DPSecret          string // when set, data-plane auth must be its HMAC over the tunnel id
	PSK               string // when set, reverse-mode UDP streams are encrypted records
	KeepAliveInterval time.Duration
	KeepAliveTimeout  time.Duration
	SessionWait       time.Duration // how long a public connection waits for a data plane
	SetupTimeout      time.Duration // how long it waits for the client's setup reply
	UDPIdle           time.Duration
	GuestTTL          time.Duration
	GuestTrafficLimit int64
}

type devUser struct {
	ID       int64
	Login    string
	Password string
}

type loginSession struct {
	id     string
	userID int64
	csrf   string
}

// relaySettings are the behaviours tests switch at run time.
type relaySettings struct {
	BadToken      string `json:"bad_token"`       // "reject" (401) or "guest" (ignore the token)
	SendSubscribe bool   `json:"send_subscribed"` // acknowledge control subscriptions
	// SessionsAsGuest makes tunnel creation ignore login sessions (the
	// tunnel comes back as a guest tunnel), as a relay with broken sessions would.
	SessionsAsGuest bool `json:"sessions_as_guest"`
}

type Relay struct {
	opts Options
	logf func(format string, args ...any)

	tls   *tlsMaterial
	https bool // API, WSS on TLS

	mu            sync.Mutex
	usersByLogin  map[string]*devUser
	usersByID     map[int64]*devUser
	agentTokens   map[string]int64
	loginSessions map[string]*loginSession
	tunnels       map[string]*tunnelState
	settings      relaySettings
	refuseLeft    int
	refuseStatus  int
	faults        []*apiFault
	quicSend      func(tunnelID string, payload []byte) int // test hook of the QUIC transport

	reqlog        *requestLog
	nextSessionID atomic.Int64
}

func NewRelay(opts Options, logf func(string, ...any)) (*Relay, error) {
	if len(opts.Users) == 0 {
		return nil, errors.New("at least one user is needed")
	}
	r := &Relay{
		opts:          opts,
		logf:          logf,
		usersByLogin:  map[string]*devUser{},
		usersByID:     map[int64]*devUser{},
		agentTokens:   map[string]int64{},
		loginSessions: map[string]*loginSession{},
		tunnels:       map[string]*tunnelState{},
		settings:      relaySettings{BadToken: "reject", SendSubscribe: true},
		reqlog:        newRequestLog(2000),
	}
	for i := range opts.Users {
		u := opts.Users[i]
		r.usersByLogin[u.Login] = &u
		r.usersByID[u.ID] = &u
	}
	if opts.AgentToken != "" {
		r.agentTokens[opts.AgentToken] = opts.Users[0].ID
	}
	m, err := generateTLSMaterial()
	if err != nil {
		return nil, fmt.Errorf("tls material: %w", err)
	}
	r.tls = m
	return r, nil
}

func (r *Relay) setQUICSender(f func(tunnelID string, payload []byte) int) {
	r.mu.Lock()
	r.quicSend = f
	r.mu.Unlock()
}

func (r *Relay) quicSender() func(tunnelID string, payload []byte) int {
	r.mu.Lock()
	defer r.mu.Unlock()
	return r.quicSend
}

// TLSConfig is the server TLS configuration with the relay's certificate. In
// TLS mode clients trust it through the CA file; otherwise the certificate is
// still there, so that the QUIC and DTLS listeners can start.
func (r *Relay) TLSConfig() *tls.Config { return r.tls.serverConfig() }

// Certificates is the relay's certificate chain for listeners that take a
// list (DTLS).
func (r *Relay) Certificates() []tls.Certificate { return []tls.Certificate{r.tls.cert} }

// AuthorizeTunnel is the TunnelAuthorizer of the QUIC and DTLS listeners: the
// tunnel exists, is not removed, and auth passes the data-plane check.
func (r *Relay) AuthorizeTunnel(tunnelID, auth string) bool {
	t := r.tunnel(tunnelID)
	if t == nil {
		return false
	}
	return dataPlaneAuthOK(r.opts.DPSecret, tunnelID, auth)
}

var _ TunnelAuthorizer = (&Relay{}).AuthorizeTunnel

func (r *Relay) tunnel(id string) *tunnelState {
	r.mu.Lock()
	defer r.mu.Unlock()
	return r.tunnels[id]
}

func (r *Relay) tunnelList() []*tunnelState {
	r.mu.Lock()
	defer r.mu.Unlock()
	out := make([]*tunnelState, 0, len(r.tunnels))
	for _, t := range r.tunnels {
		out = append(out, t)
	}
	sort.Slice(out, func(i, j int) bool { return out[i].createdAt.Before(out[j].createdAt) })
	return out
}

func (r *Relay) getSettings() relaySettings {
	r.mu.Lock()
	defer r.mu.Unlock()
	return r.settings
}

// takeRefusal reports whether the next data-plane upgrade is to be refused,
// and with which status.
func (r *Relay) takeRefusal() (int, bool) {
	r.mu.Lock()
	defer r.mu.Unlock()
	if r.refuseLeft <= 0 {
		return 0, false
	}
	r.refuseLeft--
	return r.refuseStatus, true
}

// principal is who an API request comes from.
type principal struct {
	user    *devUser // nil for a guest
	session *loginSession
	via     string // "bearer", "session" or "guest"
}

func (p principal) userID() int64 {
	if p.user == nil {
		return 0
	}
	return p.user.ID
}

var errUnauthorized = errors.New("invalid, revoked or expired token")

// identify resolves the bearer token or the login cookie of a request. A bearer
// token wins over cookies; a bad bearer token is refused (or, with the
// "guest" setting, ignored).
func (r *Relay) identify(authz string, sessionCookie string) (principal, error) {
	if authz != "" {
		token := strings.TrimSpace(strings.TrimPrefix(authz, "Bearer "))
		if strings.HasPrefix(authz, "Bearer ") && token != "" {
			if u := r.userForToken(token); u != nil {
				return principal{user: u, via: "bearer"}, nil
			}
		}
		if r.getSettings().BadToken == "guest" {
			return principal{via: "guest"}, nil
		}
		return principal{}, errUnauthorized
	}
	if sessionCookie != "" {
		r.mu.Lock()
		s := r.loginSessions[sessionCookie]
		var u *devUser
		if s != nil {
			u = r.usersByID[s.userID]
		}
		r.mu.Unlock()
		if u != nil {
			return principal{user: u, session: s, via: "session"}, nil
		}
	}
	return principal{via: "guest"}, nil
}

func (r *Relay) userForToken(token string) *devUser {
	r.mu.Lock()
	uid, ok := r.agentTokens[token]
	u := r.usersByID[uid]
	r.mu.Unlock()
	if ok && u != nil {
		return u
	}
	if strings.HasPrefix(token, agentTokenPrefix) {
		return nil
	}
	claims, err := verifySignedToken(r.opts.TokenSecret, token, time.Now())
	if err != nil {
		return nil
	}
	r.mu.Lock()
	defer r.mu.Unlock()
	if u := r.usersByID[claims.UID]; u != nil && u.Login == claims.Sub {
		return u
	}
	return nil
}

func (r *Relay) login(login, password string) *loginSession {
	r.mu.Lock()
	defer r.mu.Unlock()
	u := r.usersByLogin[login]
	if u == nil || u.Password != password {
		return nil
	}
	s := &loginSession{id: randomHex(24), userID: u.ID, csrf: randomHex(16)}
	r.loginSessions[s.id] = s
	return s
}

// createTunnel registers a tunnel and opens its public listener.
func (r *Relay) createTunnel(req TunnelCreateRequest, p principal) (*tunnelState, error) {
	now := time.Now().UTC()
	t := &tunnelState{
		relay:           r,
		createdAt:       now,
		sessionsChanged: make(chan struct{}),
		watchers:        map[*controlConn]struct{}{},
		udpFlows:        map[string]*udpFlow{},
	}
	rec := Tunnel{
		ID:           "tn" + randomHex(8),
		Protocol:     req.Protocol,
		TargetAddr:   req.TargetAddr,
		Status:       "active",
		CreatedAt:    now,
		LastActive:   now,
		Transport:    "websocket",
		Reachable:    true,
		ReachCheckAt: now,
	}
	if req.RedirectHTTP != nil {
		rec.RedirectHTTP = *req.RedirectHTTP
	}
	if req.TLSInsecureSkipVerify != nil {
		rec.TLSInsecureSkipVerify = *req.TLSInsecureSkipVerify
	}
	rec.TLSServerName = req.TLSServerName
	if req.DisableSPAShim != nil {
		rec.DisableSPAShim = *req.DisableSPAShim
	}
	if req.IsPublic != nil {
		rec.IsPublic = *req.IsPublic
	}
	if p.user != nil {
		rec.UserID = p.user.ID
		rec.OwnerLogin = p.user.Login
		t.ownerID = p.user.ID
	} else {
		rec.IsGuest = true
		rec.ExpiresAt = now.Add(r.opts.GuestTTL)
		rec.TrafficLimitBytes = r.opts.GuestTrafficLimit
	}
	t.rec = rec
	if err := t.openPublicListener(); err != nil {
		return nil, err
	}
	r.mu.Lock()
	r.tunnels[rec.ID] = t
	r.mu.Unlock()
	r.logf("tunnel %s created: %s %s -> %s (%s)", rec.ID, rec.Protocol, t.rec.PublicURL, rec.TargetAddr, p.via)
	return t, nil
}

// removeTunnel forgets a tunnel, tells its watchers and closes its listeners
// (and, unless keepDataPlane, its data-plane connections).
func (r *Relay) removeTunnel(id, reason string, keepDataPlane bool) bool {
	r.mu.Lock()
	t := r.tunnels[id]
	delete(r.tunnels, id)
	r.mu.Unlock()
	if t == nil {
		return false
	}
	t.remove(reason, keepDataPlane)
	r.logf("tunnel %s removed (%s)", id, reason)
	return true
}

// tunnelState is the relay's live view of one tunnel.
type tunnelState struct {
	relay     *Relay
	createdAt time.Time
	ownerID   int64

	mu              sync.Mutex
	rec             Tunnel
	revoked         bool
	removed         bool
	publicLn        net.Listener
	publicUDP       *net.UDPConn
	publicAddr      string
	sessions        []*dpSession
	sessionsChanged chan struct{} // closed and replaced whenever sessions change
	watchers        map[*controlConn]struct{}
	udpFlows        map[string]*udpFlow
	udpFault        string // test hook armed through the admin API; see takeUDPFault

	activeConns   atomic.Int64
	totalConns    atomic.Int64
	bytesUsed     atomic.Int64
	lastActive    atomic.Int64 // unix nanoseconds
	setupFailures atomic.Int64
	reverseFlows  atomic.Int64
	udpDrops      atomic.Int64 // public datagrams dropped because their flow's queue was full
}

func (t *tunnelState) id() string {
	t.mu.Lock()
	defer t.mu.Unlock()
	return t.rec.ID
}

// snapshot is the tunnel record as the API shows it now.
func (t *tunnelState) snapshot() Tunnel {
	t.mu.Lock()
	rec := t.rec
	t.mu.Unlock()
	rec.Connections = int(t.activeConns.Load())
	rec.BytesUsed = t.bytesUsed.Load()
	if la := t.lastActive.Load(); la != 0 {
		rec.LastActive = time.Unix(0, la).UTC()
	}
	rec.LimitIndicators = limitIndicatorsFor(&rec, time.Now().UTC())
	return rec
}

func (t *tunnelState) status() string {
	t.mu.Lock()
	defer t.mu.Unlock()
	return t.rec.Status
}

func (t *tunnelState) isRevoked() bool {
	t.mu.Lock()
	defer t.mu.Unlock()
	return t.revoked
}

// accessibleBy: guest tunnels belong to everyone, others to their owner.
func (t *tunnelState) accessibleBy(p principal) bool {
	if t.isRevoked() {
		return false
	}
	return t.ownerID == 0 || t.ownerID == p.userID()
}

func (t *tunnelState) setStatus(status string) {
	t.mu.Lock()
	t.rec.Status = status
	payload := LifecycleEventPayload{TunnelID: t.rec.ID, Status: status, PublicURL: t.rec.PublicURL}
	t.mu.Unlock()
	t.broadcast(envelope("tunnel_updated", payload))
}

func (t *tunnelState) broadcast(msg []byte) {
	for _, w := range t.watcherList() {
		w.send(msg)
	}
}

func (t *tunnelState) watcherList() []*controlConn {
	t.mu.Lock()
	defer t.mu.Unlock()
	out := make([]*controlConn, 0, len(t.watchers))
	for w := range t.watchers {
		out = append(out, w)
	}
	return out
}

func (t *tunnelState) remove(reason string, keepDataPlane bool) {
	t.mu.Lock()
	t.removed = true
	id := t.rec.ID
	ln, udp := t.publicLn, t.publicUDP
	flows := make([]*udpFlow, 0, len(t.udpFlows))
	for _, f := range t.udpFlows {
		flows = append(flows, f)
	}
	t.mu.Unlock()
	if ln != nil {
		ln.Close()
	}
	if udp != nil {
		udp.Close()
	}
	for _, f := range flows {
		f.close()
	}
	msg := envelope("tunnel_closed", LifecycleEventPayload{TunnelID: id, Status: "closed", Reason: reason})
	for _, w := range t.watcherList() {
		w.sendThenClose(msg)
	}
	if !keepDataPlane {
		for _, s := range t.sessionList() {
			s.close()
		}
	}
}

func (t *tunnelState) isRemoved() bool {
	t.mu.Lock()
	defer t.mu.Unlock()
	return t.removed
}

func (t *tunnelState) touch(n int64) {
	if n > 0 {
		t.bytesUsed.Add(n)
	}
	t.lastActive.Store(time.Now().UnixNano())
}

func (t *tunnelState) sessionList() []*dpSession {
	t.mu.Lock()
	defer t.mu.Unlock()
	return append([]*dpSession(nil), t.sessions...)
}

func (t *tunnelState) addSession(s *dpSession) {
	t.mu.Lock()
	t.sessions = append(t.sessions, s)
	close(t.sessionsChanged)
	t.sessionsChanged = make(chan struct{})
	t.mu.Unlock()
}

func (t *tunnelState) dropSession(s *dpSession) {
	t.mu.Lock()
	for i, x := range t.sessions {
		if x == s {
			t.sessions = append(t.sessions[:i], t.sessions[i+1:]...)
			break
		}
	}
	close(t.sessionsChanged)
	t.sessionsChanged = make(chan struct{})
	t.mu.Unlock()
}

// liveSession waits up to d for a live data-plane session; the newest wins.
func (t *tunnelState) liveSession(d time.Duration) *dpSession {
	deadline := time.NewTimer(d)
	defer deadline.Stop()
	for {
		t.mu.Lock()
		var found *dpSession
		for i := len(t.sessions) - 1; i >= 0; i-- {
			if !t.sessions[i].mux.IsClosed() {
				found = t.sessions[i]
				break
			}
		}
		changed := t.sessionsChanged
		removed := t.removed
		t.mu.Unlock()
		if found != nil || removed {
			return found
		}
		select {
		case <-changed:
		case <-deadline.C:
			return nil
		}
	}
}

// liveStreams counts streams that are open in at least one direction, over
// all data-plane sessions of the tunnel.
func (t *tunnelState) liveStreams() (live int, opened int64) {
	for _, s := range t.sessionList() {
		live += s.mux.NumStreams()
		opened += s.mux.opened.Load()
	}
	return live, opened
}
