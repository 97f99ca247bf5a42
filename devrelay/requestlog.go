package main

import (
	"bufio"
	"bytes"
	"errors"
	"io"
	"net"
	"net/http"
	"strings"
	"sync"
	"time"
)

// requestEntry records what a client sent, for tests to assert on. It holds
// credentials on purpose and is served only by the admin API, never logged.
type requestEntry struct {
	Seq           int64    `json:"seq"`
	Time          string   `json:"time"`
	Method        string   `json:"method"`
	Path          string   `json:"path"`
	Query         string   `json:"query"`
	Authorization string   `json:"authorization"`
	CSRFToken     string   `json:"x_csrf_token"`
	Cookie        []string `json:"cookie"`
	Origin        string   `json:"origin"`
	ContentType   string   `json:"content_type"`
	UserAgent     string   `json:"user_agent"`
	Upgrade       string   `json:"upgrade"`
	Body          string   `json:"body"`
	Status        int      `json:"status"`
}

type requestLog struct {
	mu      sync.Mutex
	max     int
	seq     int64
	entries []*requestEntry
}

func newRequestLog(max int) *requestLog { return &requestLog{max: max} }

func (l *requestLog) add(e *requestEntry) {
	l.mu.Lock()
	defer l.mu.Unlock()
	l.seq++
	e.Seq = l.seq
	l.entries = append(l.entries, e)
	if len(l.entries) > l.max {
		l.entries = l.entries[len(l.entries)-l.max:]
	}
}

func (l *requestLog) setStatus(e *requestEntry, status int) {
	l.mu.Lock()
	e.Status = status
	l.mu.Unlock()
}

// since returns copies of the entries with a sequence number above after.
func (l *requestLog) since(after int64) []requestEntry {
	l.mu.Lock()
	defer l.mu.Unlock()
	out := []requestEntry{}
	for _, e := range l.entries {
		if e.Seq > after {
			out = append(out, *e)
		}
	}
	return out
}

func (l *requestLog) clear() {
	l.mu.Lock()
	l.entries = nil
	l.mu.Unlock()
}

const maxLoggedBody = 64 << 10

// statusRecorder reports the status a handler writes. Hijack passes through
// so that WebSocket upgrades keep working (and count as 101).
type statusRecorder struct {
	http.ResponseWriter
	status   int
	onStatus func(int)
}

func (s *statusRecorder) note(code int) {
	if s.status == 0 {
		s.status = code
		if s.onStatus != nil {
			s.onStatus(code)
		}
	}
}

func (s *statusRecorder) WriteHeader(code int) {
	s.note(code)
	s.ResponseWriter.WriteHeader(code)
}

func (s *statusRecorder) Write(b []byte) (int, error) {
	s.note(http.StatusOK)
	return s.ResponseWriter.Write(b)
}

func (s *statusRecorder) Hijack() (net.Conn, *bufio.ReadWriter, error) {
	h, ok := s.ResponseWriter.(http.Hijacker)
	if !ok {
		return nil, nil, errors.New("connection cannot be hijacked")
	}
	s.note(http.StatusSwitchingProtocols)
	return h.Hijack()
}

// recordRequest logs the request and hands the handler a body it can still read.
func (r *Relay) recordRequest(req *http.Request) *requestEntry {
	e := &requestEntry{
		Time:          time.Now().UTC().Format(time.RFC3339Nano),
		Method:        req.Method,
		Path:          req.URL.Path,
		Query:         req.URL.RawQuery,
		Authorization: req.Header.Get("Authorization"),
		CSRFToken:     req.Header.Get("X-CSRF-Token"),
		Cookie:        append([]string{}, req.Header.Values("Cookie")...),
		Origin:        req.Header.Get("Origin"),
		ContentType:   req.Header.Get("Content-Type"),
		UserAgent:     req.Header.Get("User-Agent"),
		Upgrade:       strings.ToLower(req.Header.Get("Upgrade")),
	}
	if req.Body != nil && req.Method != http.MethodGet {
		body, _ := io.ReadAll(io.LimitReader(req.Body, maxLoggedBody+1))
		if len(body) <= maxLoggedBody {
			e.Body = string(body)
		}
		req.Body = io.NopCloser(io.MultiReader(bytes.NewReader(body), req.Body))
	}
	r.reqlog.add(e)
	return e
}
