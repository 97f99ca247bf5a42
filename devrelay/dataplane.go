package main

import (
	"bufio"
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"net/http"
	"strings"
	"sync/atomic"
	"time"

	"github.com/gorilla/websocket"
)

// Largest message accepted on the data plane. Clients write one frame per
// message (at most 65535 + 8 bytes); 1 MiB leaves room for peers that pack
// several frames into one.
const dataPlaneReadLimit = 1 << 20

// dpSession is one data-plane WebSocket of a tunnel with the server side of
// the multiplexer on it.
type dpSession struct {
	id      int64
	relay   *Relay
	tunnel  *tunnelState
	ws      *websocket.Conn
	stream  *wsStream
	mux     *muxSession
	remote  string
	started time.Time

	silent atomic.Bool
	pings  atomic.Int64
	frames atomic.Int64
}

func (s *dpSession) close() { s.mux.Close() }

// drop cuts the connection without a close message, as a network failure would.
func (s *dpSession) drop() {
	s.stream.Drop()
	s.mux.Close()
}

// setSilent stops every answer: no pongs, no keepalive, no frames.
func (s *dpSession) setSilent(on bool) {
	s.silent.Store(on)
	s.mux.SetMuted(on)
}

func redactedQuery(req *http.Request) string {
	q := req.URL.Query()
	if q.Has("auth") {
		q.Set("auth", "REDACTED")
	}
	return q.Encode()
}

func (r *Relay) serveDataPlane(w http.ResponseWriter, req *http.Request) {
	q := req.URL.Query()
	id := q.Get("tunnel_id")
	if status, refuse := r.takeRefusal(); refuse {
		r.logf("data plane: upgrade refused on request (%d): %s", status, redactedQuery(req))
		writeError(w, status, "data-plane upgrade refused")
		return
	}
	if id == "" {
		r.logf("data plane: no tunnel_id: %s", redactedQuery(req))
		writeError(w, http.StatusBadRequest, "tunnel_id is required")
		return
	}
	t := r.tunnel(id)
	if t == nil {
		r.logf("data plane: unknown tunnel %q", id)
		writeError(w, http.StatusNotFound, "tunnel not found")
		return
	}
	if !dataPlaneAuthOK(r.opts.DPSecret, id, q.Get("auth")) {
		r.logf("data plane: wrong auth for tunnel %s", id)
		writeError(w, http.StatusUnauthorized, "data-plane auth refused")
		return
	}
	ws, err := upgrader.Upgrade(w, req, nil)
	if err != nil {
		r.logf("data plane: upgrade failed: %v", err)
		return
	}
	ws.SetReadLimit(dataPlaneReadLimit)
	s := &dpSession{
		id:      r.nextSessionID.Add(1),
		relay:   r,
		tunnel:  t,
		ws:      ws,
		stream:  newServerWSStream(ws),
		remote:  req.RemoteAddr,
		started: time.Now(),
	}
	ws.SetPingHandler(func(data string) error {
		s.pings.Add(1)
		if s.silent.Load() {
			return nil
		}
		err := s.stream.WritePong([]byte(data))
		if err != nil && err != websocket.ErrCloseSent {
			return err
		}
		return nil
	})
	cfg := defaultMuxConfig()
	cfg.KeepAliveInterval = r.opts.KeepAliveInterval
	cfg.KeepAliveTimeout = r.opts.KeepAliveTimeout
	cfg.OnFrame = func(byte, byte, uint16, uint32) { s.frames.Add(1) }
	s.mux, err = newMuxSession(s.stream, cfg, false)
	if err != nil {
		r.logf("data plane: %v", err)
		ws.Close()
		return
	}
	t.addSession(s)
	r.logf("data plane: session %d up for tunnel %s from %s", s.id, id, s.remote)
	go s.acceptClientStreams()

	select {
	case <-s.mux.Done():
	case <-s.mux.readErrCh:
	case <-s.mux.protoErrCh:
		r.logf("data plane: session %d: client sent a bad frame: %v", s.id, s.mux.protoErr)
	case <-s.mux.writeErrCh:
	}
	s.mux.Close()
	t.dropSession(s)
	why := "closed"
	if err := s.mux.Err(); err != nil && !errors.Is(err, io.EOF) {
		why = err.Error()
	}
	r.logf("data plane: session %d of tunnel %s ended (%s)", s.id, id, why)
}

// acceptClientStreams serves the streams the client opens: reverse-mode UDP.
func (s *dpSession) acceptClientStreams() {
	for {
		st, err := s.mux.AcceptStream()
		if err != nil {
			return
		}
		go s.serveClientStream(st)
	}
}

const maxPrefaceLine = 4096

// readPrefaceLine reads the first line that is not blank and decodes it as a
// JSON object of strings (null counts as empty).
func readPrefaceLine(br *bufio.Reader) (map[string]string, error) {
	for {
		line, err := br.ReadSlice('\n')
		if errors.Is(err, bufio.ErrBufferFull) {
			return nil, fmt.Errorf("preface line longer than %d bytes", maxPrefaceLine)
		}
		if err != nil {
			return nil, err
		}
		trimmed := strings.TrimSpace(string(line))
		if trimmed == "" {
			continue
		}
		var raw map[string]*string
		if err := json.Unmarshal([]byte(trimmed), &raw); err != nil {
			return nil, fmt.Errorf("preface: %w", err)
		}
		out := make(map[string]string, len(raw))
		for k, v := range raw {
			if v != nil {
				out[k] = *v
			}
		}
		return out, nil
	}
}

func (s *dpSession) serveClientStream(st *muxStream) {
	br := bufio.NewReaderSize(st, maxPrefaceLine)
	timer := time.AfterFunc(s.relay.opts.SetupTimeout, func() { st.Close() })
	preface, err := readPrefaceLine(br)
	timer.Stop()
	if err != nil {
		if !errors.Is(err, io.EOF) {
			s.relay.logf("client stream %d of tunnel %s: %v", st.ID(), s.tunnel.id(), err)
		}
		st.Close()
		return
	}
	if !strings.EqualFold(preface["proto"], "udp") {
		s.relay.logf("client stream %d of tunnel %s: unsupported proto %q", st.ID(), s.tunnel.id(), preface["proto"])
		st.Close()
		return
	}
	s.relay.serveReverseUDP(s, st, br, preface["dst"])
}
