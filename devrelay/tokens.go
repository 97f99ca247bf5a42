package main

import (
	"crypto/hmac"
	"crypto/rand"
	"crypto/sha256"
	"encoding/base64"
	"encoding/hex"
	"encoding/json"
	"errors"
	"strings"
	"time"
)

// agentTokenPrefix starts every opaque agent token the relay issues; the
// client recognises it and never judges such tokens locally.
const agentTokenPrefix = "qv_"

func randomHex(n int) string {
	b := make([]byte, n)
	if _, err := rand.Read(b); err != nil {
		panic(err) // the system's random source failing leaves nothing sensible to do
	}
	return hex.EncodeToString(b)
}

func newAgentToken() string { return agentTokenPrefix + randomHex(20) }

type signedClaims struct {
	Sub string `json:"sub"`
	UID int64  `json:"uid"`
	Exp int64  `json:"exp"`
	Iat int64  `json:"iat"`
}

var b64url = base64.RawURLEncoding

// mintSignedToken makes a three-part token header.payload.signature, each part
// base64url without padding, signed with HMAC-SHA256. exp 0 means no expiry.
func mintSignedToken(secret []byte, login string, uid, exp int64) string {
	header := b64url.EncodeToString([]byte(`{"alg":"HS256","typ":"JWT"}`))
	claims, _ := json.Marshal(signedClaims{Sub: login, UID: uid, Exp: exp, Iat: time.Now().Unix()})
	signingInput := header + "." + b64url.EncodeToString(claims)
	mac := hmac.New(sha256.New, secret)
	mac.Write([]byte(signingInput))
	return signingInput + "." + b64url.EncodeToString(mac.Sum(nil))
}

var (
	errTokenMalformed = errors.New("malformed token")
	errTokenSignature = errors.New("bad token signature")
	errTokenExpired   = errors.New("token expired")
)

func verifySignedToken(secret []byte, token string, now time.Time) (signedClaims, error) {
	var c signedClaims
	parts := strings.Split(token, ".")
	if len(parts) != 3 {
		return c, errTokenMalformed
	}
	sig, err := b64url.DecodeString(parts[2])
	if err != nil {
		return c, errTokenMalformed
	}
	mac := hmac.New(sha256.New, secret)
	mac.Write([]byte(parts[0] + "." + parts[1]))
	if !hmac.Equal(sig, mac.Sum(nil)) {
		return c, errTokenSignature
	}
	payload, err := b64url.DecodeString(parts[1])
	if err != nil {
		return c, errTokenMalformed
	}
	if err := json.Unmarshal(payload, &c); err != nil {
		return c, errTokenMalformed
	}
	if c.Exp != 0 && now.Unix() >= c.Exp {
		return c, errTokenExpired
	}
	return c, nil
}

// dataPlaneAuth is the token a client presents for a tunnel: lower-case hex
// of HMAC-SHA256 keyed with the shared secret over the tunnel id.
func dataPlaneAuth(secret, tunnelID string) string {
	mac := hmac.New(sha256.New, []byte(secret))
	mac.Write([]byte(tunnelID))
	return hex.EncodeToString(mac.Sum(nil))
}

func dataPlaneAuthOK(secret, tunnelID, auth string) bool {
	if secret == "" {
		return true
	}
	got, err := hex.DecodeString(auth)
	if err != nil {
		return false
	}
	want, _ := hex.DecodeString(dataPlaneAuth(secret, tunnelID))
	return hmac.Equal(got, want)
}
