package main

import (
	"encoding/hex"
	"fmt"
	"io"
	"net/http"
	"strconv"
	"strings"
	"time"

	"github.com/gorilla/websocket"
)

// The admin API lets tests drive the relay: faults, removals, status changes,
// and a look at what clients sent. It listens on a port of its own.

type adminTunnel struct {
	Tunnel
	PublicAddr      string `json:"public_addr"`
	OwnerID         int64  `json:"owner_id"`
	Revoked         bool   `json:"revoked"`
	Watchers        int    `json:"watchers"`
	Sessions        int    `json:"sessions"`
	LiveStreams     int    `json:"live_streams"`
	OpenedStreams   int64  `json:"opened_streams"`
	PublicConns     int64  `json:"public_connections"`
	TotalConns      int64  `json:"total_public_connections"`
	SetupFailures   int64  `json:"setup_failures"`
	UDPFlows        int    `json:"udp_flows"`
	ReverseUDPFlows int64  `json:"reverse_udp_flows"`
	UDPQueueDrops   int64  `json:"udp_queue_drops"`
}

func (t *tunnelState) adminView() adminTunnel {
	live, opened := t.liveStreams()
	t.mu.Lock()
	v := adminTunnel{
		PublicAddr: t.publicAddr,
		OwnerID:    t.ownerID,
		Revoked:    t.revoked,
		Watchers:   len(t.watchers),
		Sessions:   len(t.sessions),
		UDPFlows:   len(t.udpFlows),
	}
	t.mu.Unlock()
	v.Tunnel = t.snapshot()
	v.LiveStreams = live
	v.OpenedStreams = opened
	v.PublicConns = t.activeConns.Load()
	v.TotalConns = t.totalConns.Load()
	v.SetupFailures = t.setupFailures.Load()
	v.ReverseUDPFlows = t.reverseFlows.Load()
	v.UDPQueueDrops = t.udpDrops.Load()
	return v
}

type adminSession struct {
	ID          int64  `json:"id"`
	TunnelID    string `json:"tunnel_id"`
	Remote      string `json:"remote"`
	Started     string `json:"started"`
	Pings       int64  `json:"pings"`
	Frames      int64  `json:"frames"`
	Silent      bool   `json:"silent"`
	Closed      bool   `json:"closed"`
	LiveStreams int    `json:"live_streams"`
	Error       string `json:"error,omitempty"`
}

func (s *dpSession) adminView() adminSession {
	v := adminSession{
		ID: s.id, TunnelID: s.tunnel.id(), Remote: s.remote,
		Started: s.started.UTC().Format(time.RFC3339Nano),
		Pings:   s.pings.Load(), Frames: s.frames.Load(), Silent: s.silent.Load(),
		Closed: s.mux.IsClosed(), LiveStreams: s.mux.NumStreams(),
	}
	if err := s.mux.Err(); err != nil {
		v.Error = err.Error()
	}
	return v
}

func (r *Relay) AdminHandler(info map[string]any) http.Handler {
	mux := http.NewServeMux()
	handle := func(path, method string, f func(w http.ResponseWriter, req *http.Request)) {
		mux.HandleFunc(path, func(w http.ResponseWriter, req *http.Request) {
			if method != "" && req.Method != method {
				writeError(w, http.StatusMethodNotAllowed, "use "+method)
				return
			}
			f(w, req)
		})
	}
	// withTunnel resolves ?id= or answers 404.
	withTunnel := func(f func(w http.ResponseWriter, req *http.Request, t *tunnelState)) func(http.ResponseWriter, *http.Request) {
		return func(w http.ResponseWriter, req *http.Request) {
			id := req.URL.Query().Get("id")
			t := r.tunnel(id)
			if t == nil {
				writeError(w, http.StatusNotFound, fmt.Sprintf("no tunnel %q", id))
				return
			}
			f(w, req, t)
		}
	}

	handle("/admin/health", http.MethodGet, func(w http.ResponseWriter, req *http.Request) {
		writeJSON(w, http.StatusOK, map[string]bool{"ok": true})
	})
	handle("/admin/info", http.MethodGet, func(w http.ResponseWriter, req *http.Request) {
		writeJSON(w, http.StatusOK, info)
	})
	handle("/admin/tunnels", http.MethodGet, func(w http.ResponseWriter, req *http.Request) {
		out := []adminTunnel{}
		for _, t := range r.tunnelList() {
			out = append(out, t.adminView())
		}
		writeJSON(w, http.StatusOK, out)
	})
	handle("/admin/tunnel", http.MethodGet, withTunnel(func(w http.ResponseWriter, req *http.Request, t *tunnelState) {
		writeJSON(w, http.StatusOK, t.adminView())
	}))
	handle("/admin/streams", http.MethodGet, withTunnel(func(w http.ResponseWriter, req *http.Request, t *tunnelState) {
		v := t.adminView()
		writeJSON(w, http.StatusOK, map[string]any{
			"tunnel_id": v.ID, "sessions": v.Sessions, "live_streams": v.LiveStreams,
			"opened_streams": v.OpenedStreams, "public_connections": v.PublicConns,
			"udp_flows": v.UDPFlows, "reverse_udp_flows": v.ReverseUDPFlows,
			"udp_queue_drops": v.UDPQueueDrops,
		})
	}))
	handle("/admin/tunnel/remove", http.MethodPost, func(w http.ResponseWriter, req *http.Request) {
		q := req.URL.Query()
		reason := q.Get("reason")
		if reason == "" {
			reason = "removed by admin"
		}
		if !r.removeTunnel(q.Get("id"), reason, q.Get("keep_dataplane") == "1") {
			writeError(w, http.StatusNotFound, "no such tunnel")
			return
		}
		writeJSON(w, http.StatusOK, map[string]bool{"ok": true})
	})
	handle("/admin/tunnel/status", http.MethodPost, withTunnel(func(w http.ResponseWriter, req *http.Request, t *tunnelState) {
		status := req.URL.Query().Get("status")
		if status == "" {
			writeError(w, http.StatusBadRequest, "status is required")
			return
		}
		t.setStatus(status)
		r.logf("tunnel %s: status set to %q", t.id(), status)
		writeJSON(w, http.StatusOK, map[string]bool{"ok": true})
	}))
	handle("/admin/tunnel/revoke", http.MethodPost, withTunnel(func(w http.ResponseWriter, req *http.Request, t *tunnelState) {
		t.mu.Lock()
		t.revoked = true
		t.mu.Unlock()
		t.broadcast(envelope("error", ErrorPayload{Message: "access to this tunnel was revoked"}))
		r.logf("tunnel %s: access revoked", t.id())
		writeJSON(w, http.StatusOK, map[string]bool{"ok": true})
	}))
	handle("/admin/control/send", http.MethodPost, withTunnel(func(w http.ResponseWriter, req *http.Request, t *tunnelState) {
		body, err := readAdminBody(req)
		if err != nil {
			writeError(w, http.StatusBadRequest, err.Error())
			return
		}
		kind := websocket.TextMessage
		if req.URL.Query().Get("binary") == "1" {
			kind = websocket.BinaryMessage
		}
		watchers := t.watcherList()
		for _, c := range watchers {
			c.sendRaw(kind, body)
		}
		writeJSON(w, http.StatusOK, map[string]int{"watchers": len(watchers)})
	}))
	handle("/admin/control/close", http.MethodPost, withTunnel(func(w http.ResponseWriter, req *http.Request, t *tunnelState) {
		q := req.URL.Query()
		code := websocket.CloseNormalClosure
		if c := q.Get("code"); c != "" {
			n, err := strconv.Atoi(c)
			if err != nil || n < 1000 || n > 4999 {
				writeError(w, http.StatusBadRequest, "code must be 1000..4999")
				return
			}
			code = n
		}
		watchers := t.watcherList()
		for _, c := range watchers {
			c.closeWith(code, q.Get("reason"))
		}
		writeJSON(w, http.StatusOK, map[string]int{"watchers": len(watchers)})
	}))
	handle("/admin/dataplane", http.MethodGet, func(w http.ResponseWriter, req *http.Request) {
		out := []adminSession{}
		id := req.URL.Query().Get("id")
		for _, t := range r.tunnelList() {
			if id != "" && t.id() != id {
				continue
			}
			for _, s := range t.sessionList() {
				out = append(out, s.adminView())
			}
		}
		writeJSON(w, http.StatusOK, out)
	})
	handle("/admin/dataplane/close", http.MethodPost, withTunnel(func(w http.ResponseWriter, req *http.Request, t *tunnelState) {
		mode := req.URL.Query().Get("mode")
		sessions := t.sessionList()
		for _, s := range sessions {
			if mode == "drop" {
				s.drop()
			} else {
				s.close()
			}
		}
		r.logf("tunnel %s: %d data-plane session(s) closed by admin (%s)", t.id(), len(sessions), mode)
		writeJSON(w, http.StatusOK, map[string]int{"sessions": len(sessions)})
	}))
	handle("/admin/dataplane/silent", http.MethodPost, withTunnel(func(w http.ResponseWriter, req *http.Request, t *tunnelState) {
		on := req.URL.Query().Get("on") != "0"
		sessions := t.sessionList()
		for _, s := range sessions {
			s.setSilent(on)
		}
		r.logf("tunnel %s: %d data-plane session(s) silent=%v", t.id(), len(sessions), on)
		writeJSON(w, http.StatusOK, map[string]int{"sessions": len(sessions)})
	}))
	handle("/admin/dataplane/frame", http.MethodPost, withTunnel(func(w http.ResponseWriter, req *http.Request, t *tunnelState) {
		raw, err := hex.DecodeString(strings.TrimSpace(req.URL.Query().Get("hex")))
		if err != nil || len(raw) == 0 {
			writeError(w, http.StatusBadRequest, "hex must be non-empty hexadecimal")
			return
		}
		sessions := t.sessionList()
		if len(sessions) == 0 {
			writeError(w, http.StatusConflict, "no data-plane session")
			return
		}
		s := sessions[len(sessions)-1]
		if err := s.mux.WriteRawFrame(raw); err != nil {
			writeError(w, http.StatusConflict, err.Error())
			return
		}
		writeJSON(w, http.StatusOK, map[string]int64{"session": s.id, "bytes": int64(len(raw))})
	}))
	handle("/admin/udp/fault", http.MethodPost, withTunnel(func(w http.ResponseWriter, req *http.Request, t *tunnelState) {
		kind := req.URL.Query().Get("kind")
		if !validUDPFault(kind) {
			writeError(w, http.StatusBadRequest, "kind must be zero, tamper, oversize or preface")
			return
		}
		t.armUDPFault(kind)
		r.logf("tunnel %s: udp fault %q armed", t.id(), kind)
		writeJSON(w, http.StatusOK, map[string]string{"kind": kind})
	}))
	handle("/admin/drops", http.MethodGet, func(w http.ResponseWriter, req *http.Request) {
		writeJSON(w, http.StatusOK, map[string]int64{
			"dtls_peer_queue": dtlsQueueDrops.Load(), "dtls_records_lost": dtlsRecordsLost.Load()})
	})
	handle("/admin/dtls/records", http.MethodPost, func(w http.ResponseWriter, req *http.Request) {
		q := req.URL.Query()
		every, err := strconv.ParseInt(q.Get("lose_every"), 10, 64)
		if q.Get("lose_every") == "" {
			every, err = 0, nil
		}
		if err != nil || every < 0 {
			writeError(w, http.StatusBadRequest, "lose_every must be a number >= 0")
			return
		}
		split := q.Get("split") == "1"
		dtlsSplitRecords.Store(split)
		dtlsLoseEvery.Store(every)
		r.logf("dtls: records to clients: split %v, every %dth lost (0: none)", split, every)
		writeJSON(w, http.StatusOK, map[string]any{"split": split, "lose_every": every})
	})
	handle("/admin/quic/send", http.MethodPost, withTunnel(func(w http.ResponseWriter, req *http.Request, t *tunnelState) {
		send := r.quicSender()
		if send == nil {
			writeError(w, http.StatusConflict, "the QUIC transport is off")
			return
		}
		body, err := readAdminBody(req)
		if err != nil {
			writeError(w, http.StatusBadRequest, err.Error())
			return
		}
		writeJSON(w, http.StatusOK, map[string]int{"connections": send(t.id(), body)})
	}))
	handle("/admin/dataplane/refuse", http.MethodPost, func(w http.ResponseWriter, req *http.Request) {
		q := req.URL.Query()
		count, err := strconv.Atoi(q.Get("count"))
		if err != nil || count < 0 {
			writeError(w, http.StatusBadRequest, "count must be a number >= 0")
			return
		}
		status := http.StatusServiceUnavailable
		if s := q.Get("status"); s != "" {
			status, err = strconv.Atoi(s)
			if err != nil || status < 400 || status > 599 {
				writeError(w, http.StatusBadRequest, "status must be 400..599")
				return
			}
		}
		r.mu.Lock()
		r.refuseLeft, r.refuseStatus = count, status
		r.mu.Unlock()
		writeJSON(w, http.StatusOK, map[string]int{"count": count, "status": status})
	})
	handle("/admin/requests", http.MethodGet, func(w http.ResponseWriter, req *http.Request) {
		since, _ := strconv.ParseInt(req.URL.Query().Get("since"), 10, 64)
		writeJSON(w, http.StatusOK, r.reqlog.since(since))
	})
	handle("/admin/requests/clear", http.MethodPost, func(w http.ResponseWriter, req *http.Request) {
		r.reqlog.clear()
		writeJSON(w, http.StatusOK, map[string]bool{"ok": true})
	})
	handle("/admin/tokens/agent", http.MethodPost, func(w http.ResponseWriter, req *http.Request) {
		u := r.adminUser(req.URL.Query().Get("login"))
		if u == nil {
			writeError(w, http.StatusNotFound, "no such user")
			return
		}
		token := newAgentToken()
		r.mu.Lock()
		r.agentTokens[token] = u.ID
		r.mu.Unlock()
		writeJSON(w, http.StatusOK, map[string]string{"token": token})
	})
	handle("/admin/tokens/revoke", http.MethodPost, func(w http.ResponseWriter, req *http.Request) {
		token := req.URL.Query().Get("token")
		r.mu.Lock()
		_, known := r.agentTokens[token]
		delete(r.agentTokens, token)
		r.mu.Unlock()
		writeJSON(w, http.StatusOK, map[string]bool{"revoked": known})
	})
	handle("/admin/tokens/signed", http.MethodPost, func(w http.ResponseWriter, req *http.Request) {
		q := req.URL.Query()
		u := r.adminUser(q.Get("login"))
		if u == nil {
			writeError(w, http.StatusNotFound, "no such user")
			return
		}
		var exp int64
		var err error
		switch {
		case q.Get("exp") != "":
			exp, err = strconv.ParseInt(q.Get("exp"), 10, 64)
		case q.Get("ttl") != "":
			var ttl int64
			ttl, err = strconv.ParseInt(q.Get("ttl"), 10, 64)
			exp = time.Now().Unix() + ttl
		}
		if err != nil {
			writeError(w, http.StatusBadRequest, "exp and ttl are whole seconds")
			return
		}
		writeJSON(w, http.StatusOK, map[string]any{"token": mintSignedToken(r.opts.TokenSecret, u.Login, u.ID, exp), "exp": exp})
	})
	handle("/admin/fault", "", func(w http.ResponseWriter, req *http.Request) {
		switch req.Method {
		case http.MethodDelete:
			r.mu.Lock()
			r.faults = nil
			r.mu.Unlock()
			writeJSON(w, http.StatusOK, map[string]bool{"ok": true})
		case http.MethodPost:
			var f apiFault
			if err := decodeBody(req, &f); err != nil {
				writeError(w, http.StatusBadRequest, "invalid JSON body: "+err.Error())
				return
			}
			if f.Path == "" {
				writeError(w, http.StatusBadRequest, "path is required")
				return
			}
			if f.Count <= 0 {
				f.Count = 1
			}
			r.mu.Lock()
			r.faults = append(r.faults, &f)
			r.mu.Unlock()
			writeJSON(w, http.StatusOK, f)
		default:
			writeError(w, http.StatusMethodNotAllowed, "use POST or DELETE")
		}
	})
	handle("/admin/settings", "", func(w http.ResponseWriter, req *http.Request) {
		if req.Method == http.MethodPost {
			r.mu.Lock()
			next := r.settings
			r.mu.Unlock()
			if err := decodeBody(req, &next); err != nil {
				writeError(w, http.StatusBadRequest, "invalid JSON body: "+err.Error())
				return
			}
			if next.BadToken != "reject" && next.BadToken != "guest" {
				writeError(w, http.StatusBadRequest, `bad_token must be "reject" or "guest"`)
				return
			}
			r.mu.Lock()
			r.settings = next
			r.mu.Unlock()
		} else if req.Method != http.MethodGet {
			writeError(w, http.StatusMethodNotAllowed, "use GET or POST")
			return
		}
		writeJSON(w, http.StatusOK, r.getSettings())
	})
	mux.HandleFunc("/", func(w http.ResponseWriter, req *http.Request) {
		writeError(w, http.StatusNotFound, "unknown admin endpoint; see devrelay/README.md")
	})
	return mux
}

func (r *Relay) adminUser(login string) *devUser {
	r.mu.Lock()
	defer r.mu.Unlock()
	if login == "" {
		return r.usersByID[r.opts.Users[0].ID]
	}
	return r.usersByLogin[login]
}

func readAdminBody(req *http.Request) ([]byte, error) {
	b, err := io.ReadAll(io.LimitReader(req.Body, maxAPIBody+1))
	if err != nil {
		return nil, err
	}
	if len(b) > maxAPIBody {
		return nil, fmt.Errorf("body larger than %d bytes", maxAPIBody)
	}
	return b, nil
}
