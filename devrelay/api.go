package main

import (
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"net"
	"net/http"
	"strings"
	"time"
)

const (
	sessionCookieName = "qv_session"
	csrfCookieName    = "csrf_token"
	maxAPIBody        = 1 << 20
)

func writeJSON(w http.ResponseWriter, status int, v any) {
	w.Header().Set("Content-Type", "application/json")
	w.WriteHeader(status)
	b, _ := json.Marshal(v)
	w.Write(append(b, '\n'))
}

func writeError(w http.ResponseWriter, status int, msg string) {
	writeJSON(w, status, map[string]string{"error": msg})
}

// Handler serves the API and the WebSocket endpoints. Every request is noted
// in the request log first, and an armed fault may answer it instead.
func (r *Relay) Handler() http.Handler {
	mux := http.NewServeMux()
	mux.HandleFunc("/auth/login-local", r.handleLogin)
	mux.HandleFunc("/auth/me", r.handleMe)
	mux.HandleFunc("/api/tunnels", r.handleTunnels)
	mux.HandleFunc("/ws", r.handleWS)
	mux.HandleFunc("/", func(w http.ResponseWriter, req *http.Request) {
		writeError(w, http.StatusNotFound, "not found")
	})
	return http.HandlerFunc(func(w http.ResponseWriter, req *http.Request) {
		entry := r.recordRequest(req)
		rec := &statusRecorder{ResponseWriter: w, onStatus: func(code int) { r.reqlog.setStatus(entry, code) }}
		// A server URL with a trailing slash makes clients ask for
		// "//api/tunnels"; serve it rather than redirect (a redirected POST
		// would come back as a GET). The log above keeps the path as sent.
		if strings.Contains(req.URL.Path, "//") {
			req.URL.Path = collapseSlashes(req.URL.Path)
			req.URL.RawPath = ""
		}
		if r.applyFault(rec, req) {
			return
		}
		mux.ServeHTTP(rec, req)
	})
}

func collapseSlashes(p string) string {
	var b strings.Builder
	for i := 0; i < len(p); i++ {
		if p[i] == '/' && i > 0 && p[i-1] == '/' {
			continue
		}
		b.WriteByte(p[i])
	}
	return b.String()
}

func sessionCookie(req *http.Request) string {
	c, err := req.Cookie(sessionCookieName)
	if err != nil {
		return ""
	}
	return c.Value
}

func (r *Relay) identifyRequest(req *http.Request) (principal, error) {
	return r.identify(req.Header.Get("Authorization"), sessionCookie(req))
}

// checkCSRF applies the double-submit check to changing requests of a login
// session: the X-CSRF-Token header must repeat the csrf_token cookie value
// that /auth/me handed out.
func checkCSRF(p principal, req *http.Request) bool {
	if p.via != "session" {
		return true
	}
	got := req.Header.Get("X-CSRF-Token")
	return got != "" && got == p.session.csrf
}

func (r *Relay) handleLogin(w http.ResponseWriter, req *http.Request) {
	if req.Method != http.MethodPost {
		writeError(w, http.StatusMethodNotAllowed, "use POST")
		return
	}
	var body struct {
		Login    *string `json:"login"`
		Password *string `json:"password"`
	}
	if err := decodeBody(req, &body); err != nil {
		r.logf("login: bad body: %v", err)
		writeError(w, http.StatusBadRequest, "invalid JSON body")
		return
	}
	if body.Login == nil || body.Password == nil {
		writeError(w, http.StatusBadRequest, "login and password are required")
		return
	}
	s := r.login(*body.Login, *body.Password)
	if s == nil {
		r.logf("login: refused for %q", *body.Login)
		writeError(w, http.StatusUnauthorized, "invalid login or password")
		return
	}
	http.SetCookie(w, &http.Cookie{Name: sessionCookieName, Value: s.id, Path: "/", HttpOnly: true, SameSite: http.SameSiteLaxMode})
	r.logf("login: %q signed in", *body.Login)
	writeJSON(w, http.StatusOK, map[string]any{"id": s.userID, "login": *body.Login})
}

func (r *Relay) handleMe(w http.ResponseWriter, req *http.Request) {
	if req.Method != http.MethodGet {
		writeError(w, http.StatusMethodNotAllowed, "use GET")
		return
	}
	p, err := r.identifyRequest(req)
	if err != nil {
		writeError(w, http.StatusUnauthorized, err.Error())
		return
	}
	if p.user == nil {
		writeError(w, http.StatusUnauthorized, "not logged in")
		return
	}
	if p.session != nil {
		http.SetCookie(w, &http.Cookie{Name: csrfCookieName, Value: p.session.csrf, Path: "/", SameSite: http.SameSiteLaxMode})
	}
	writeJSON(w, http.StatusOK, map[string]any{"id": p.user.ID, "login": p.user.Login})
}

var validProtocols = map[string]bool{"http": true, "https": true, "tcp": true, "udp": true}

func (r *Relay) handleTunnels(w http.ResponseWriter, req *http.Request) {
	p, err := r.identifyRequest(req)
	if err != nil {
		r.logf("%s /api/tunnels: %v", req.Method, err)
		writeError(w, http.StatusUnauthorized, err.Error())
		return
	}
	switch req.Method {
	case http.MethodPost:
		r.createTunnelHandler(w, req, p)
	case http.MethodDelete:
		r.deleteTunnelHandler(w, req, p)
	case http.MethodGet:
		r.getTunnelsHandler(w, req, p)
	default:
		writeError(w, http.StatusMethodNotAllowed, "use GET, POST or DELETE")
	}
}

func (r *Relay) createTunnelHandler(w http.ResponseWriter, req *http.Request, p principal) {
	if !checkCSRF(p, req) {
		r.logf("POST /api/tunnels: CSRF token missing or wrong")
		writeError(w, http.StatusForbidden, "csrf token missing or invalid")
		return
	}
	var body TunnelCreateRequest
	if err := decodeBody(req, &body); err != nil {
		r.logf("POST /api/tunnels: bad body: %v", err)
		writeError(w, http.StatusBadRequest, "invalid JSON body: "+err.Error())
		return
	}
	body.Protocol = strings.ToLower(body.Protocol)
	if !validProtocols[body.Protocol] {
		writeError(w, http.StatusBadRequest, fmt.Sprintf("unsupported protocol %q", body.Protocol))
		return
	}
	if _, _, err := net.SplitHostPort(body.TargetAddr); err != nil {
		writeError(w, http.StatusBadRequest, fmt.Sprintf("target_addr %q is not host:port", body.TargetAddr))
		return
	}
	if p.via == "session" && r.getSettings().SessionsAsGuest {
		p = principal{via: "guest"}
	}
	t, err := r.createTunnel(body, p)
	if err != nil {
		r.logf("POST /api/tunnels: %v", err)
		writeError(w, http.StatusInternalServerError, err.Error())
		return
	}
	writeJSON(w, http.StatusCreated, t.snapshot())
}

func (r *Relay) deleteTunnelHandler(w http.ResponseWriter, req *http.Request, p principal) {
	if !checkCSRF(p, req) {
		r.logf("DELETE /api/tunnels: CSRF token missing or wrong")
		writeError(w, http.StatusForbidden, "csrf token missing or invalid")
		return
	}
	id := req.URL.Query().Get("id")
	t := r.tunnel(id)
	if t == nil {
		writeError(w, http.StatusNotFound, "tunnel not found")
		return
	}
	if !t.accessibleBy(p) {
		writeError(w, http.StatusForbidden, "not your tunnel")
		return
	}
	r.removeTunnel(id, "deleted by owner", false)
	writeJSON(w, http.StatusOK, map[string]any{"deleted": true, "id": id})
}

func (r *Relay) getTunnelsHandler(w http.ResponseWriter, req *http.Request, p principal) {
	q := req.URL.Query()
	if q.Has("id") {
		t := r.tunnel(q.Get("id"))
		if t == nil {
			writeJSON(w, http.StatusOK, TunnelListResponse{Exists: false, Tunnels: []Tunnel{}})
			return
		}
		if !t.accessibleBy(p) {
			writeError(w, http.StatusForbidden, "access to this tunnel is revoked or not yours")
			return
		}
		snap := t.snapshot()
		writeJSON(w, http.StatusOK, TunnelListResponse{
			Exists: true, Status: snap.Status, Tunnels: []Tunnel{snap}, Count: 1, Total: 1,
		})
		return
	}
	list := []Tunnel{}
	if p.user != nil {
		for _, t := range r.tunnelList() {
			if t.ownerID == p.user.ID && !t.isRevoked() {
				list = append(list, t.snapshot())
			}
		}
	}
	writeJSON(w, http.StatusOK, TunnelListResponse{
		Exists: len(list) > 0, Tunnels: list, Count: len(list), Total: int64(len(list)),
	})
}

// decodeBody reads one JSON value of at most 1 MiB; wrong types and trailing
// garbage are errors.
func decodeBody(req *http.Request, v any) error {
	dec := json.NewDecoder(io.LimitReader(req.Body, maxAPIBody))
	if err := dec.Decode(v); err != nil {
		return err
	}
	var extra json.RawMessage
	if err := dec.Decode(&extra); !errors.Is(err, io.EOF) {
		return errors.New("unexpected data after the JSON value")
	}
	return nil
}

// apiFault answers matching API requests with a fixed status and body (or
// only delays them when Status is 0), Count times.
type apiFault struct {
	Method      string `json:"method"`
	Path        string `json:"path"`
	Status      int    `json:"status"`
	Body        string `json:"body"`
	ContentType string `json:"content_type"`
	Count       int    `json:"count"`
	DelayMS     int    `json:"delay_ms"`
}

const maxFaultDelay = 60 * time.Second

func (r *Relay) applyFault(w http.ResponseWriter, req *http.Request) bool {
	r.mu.Lock()
	var f *apiFault
	for i, x := range r.faults {
		if x.Path == req.URL.Path && (x.Method == "" || strings.EqualFold(x.Method, req.Method)) {
			copied := *x
			f = &copied
			x.Count--
			if x.Count <= 0 {
				r.faults = append(r.faults[:i], r.faults[i+1:]...)
			}
			break
		}
	}
	r.mu.Unlock()
	if f == nil {
		return false
	}
	if f.DelayMS > 0 {
		d := time.Duration(f.DelayMS) * time.Millisecond
		if d > maxFaultDelay {
			d = maxFaultDelay
		}
		select {
		case <-time.After(d):
		case <-req.Context().Done():
			return true
		}
	}
	if f.Status == 0 {
		return false
	}
	ct := f.ContentType
	if ct == "" {
		ct = "text/plain; charset=utf-8"
	}
	w.Header().Set("Content-Type", ct)
	w.WriteHeader(f.Status)
	io.WriteString(w, f.Body)
	return true
}
