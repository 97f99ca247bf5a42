package main

import (
	"bufio"
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"net"
	"strconv"
	"strings"
	"sync"
	"time"
)

// encodePreface gives the stream preface: compact JSON with sorted keys and a
// line feed.
func encodePreface(fields map[string]string) []byte {
	b, _ := json.Marshal(fields) // maps of strings always encode, keys sorted
	return append(b, '\n')
}

// openPublicListener opens the tunnel's public side on the relay's host with
// an ephemeral port and sets the public URL. TCP-like tunnels and UDP show the
// wildcard host, which the client rewrites to the server's host for display.
func (t *tunnelState) openPublicListener() error {
	host := t.relay.opts.Host
	if t.rec.Protocol == "udp" {
		pc, err := net.ListenPacket("udp", net.JoinHostPort(host, "0"))
		if err != nil {
			return fmt.Errorf("public udp listener: %w", err)
		}
		udp := pc.(*net.UDPConn)
		_ = udp.SetReadBuffer(udpReadBuffer)
		port := udp.LocalAddr().(*net.UDPAddr).Port
		t.publicUDP = udp
		t.publicAddr = udp.LocalAddr().String()
		t.rec.PublicURL = "udp://0.0.0.0:" + strconv.Itoa(port)
		go t.serveUDPPublic(udp)
		return nil
	}
	ln, err := net.Listen("tcp", net.JoinHostPort(host, "0"))
	if err != nil {
		return fmt.Errorf("public listener: %w", err)
	}
	port := ln.Addr().(*net.TCPAddr).Port
	t.publicLn = ln
	t.publicAddr = ln.Addr().String()
	switch t.rec.Protocol {
	case "http", "https":
		t.rec.PublicURL = t.rec.Protocol + "://" + net.JoinHostPort(host, strconv.Itoa(port))
	default:
		t.rec.PublicURL = "tcp://0.0.0.0:" + strconv.Itoa(port)
	}
	go t.acceptPublic(ln)
	return nil
}

func (t *tunnelState) acceptPublic(ln net.Listener) {
	for {
		c, err := ln.Accept()
		if err != nil {
			if errors.Is(err, net.ErrClosed) {
				return
			}
			t.relay.logf("tunnel %s: accept: %v", t.id(), err)
			time.Sleep(50 * time.Millisecond)
			continue
		}
		go t.handlePublicConn(c)
	}
}

type setupReply struct {
	OK    *bool  `json:"ok"`
	Error string `json:"error"`
}

// readSetupReply reads the client's one-line answer to a preface.
func readSetupReply(br *bufio.Reader) (setupReply, error) {
	var rep setupReply
	line, err := br.ReadSlice('\n')
	if errors.Is(err, bufio.ErrBufferFull) {
		return rep, fmt.Errorf("setup reply longer than %d bytes", maxPrefaceLine)
	}
	if err != nil {
		return rep, err
	}
	if err := json.Unmarshal(line, &rep); err != nil {
		return rep, fmt.Errorf("setup reply %q: %w", strings.TrimSpace(string(line)), err)
	}
	if rep.OK == nil {
		return rep, fmt.Errorf("setup reply %q has no ok member", strings.TrimSpace(string(line)))
	}
	return rep, nil
}

// handlePublicConn carries one public TCP connection over a new stream:
// preface, setup reply, then bytes both ways with half-close.
func (t *tunnelState) handlePublicConn(c net.Conn) {
	defer c.Close()
	r := t.relay
	t.activeConns.Add(1)
	defer t.activeConns.Add(-1)
	t.totalConns.Add(1)
	t.touch(0)
	id := t.id()

	s := t.liveSession(r.opts.SessionWait)
	if s == nil {
		r.logf("tunnel %s: no data-plane session; public connection from %s dropped", id, c.RemoteAddr())
		return
	}
	st, err := s.mux.OpenStream()
	if err != nil {
		r.logf("tunnel %s: open stream: %v", id, err)
		return
	}
	t.mu.Lock()
	preface := encodePreface(map[string]string{"dst": t.rec.TargetAddr, "proto": t.rec.Protocol, "tunnel_id": id})
	t.mu.Unlock()
	if _, err := st.Write(preface); err != nil {
		r.logf("tunnel %s: stream %d: write preface: %v", id, st.ID(), err)
		st.Close()
		return
	}
	br := bufio.NewReaderSize(st, maxPrefaceLine)
	timer := time.AfterFunc(r.opts.SetupTimeout, func() { st.Close() })
	rep, err := readSetupReply(br)
	timer.Stop()
	if err != nil {
		t.setupFailures.Add(1)
		r.logf("tunnel %s: stream %d: no valid setup reply: %v", id, st.ID(), err)
		st.Close()
		return
	}
	if !*rep.OK {
		t.setupFailures.Add(1)
		r.logf("tunnel %s: stream %d: client could not reach its target: %s", id, st.ID(), rep.Error)
		st.Close()
		return
	}
	// What the setup reader holds beyond the reply goes out first; after it
	// the stream is copied directly, a whole frame per write, rather than
	// through the setup reader's small buffer.
	pending, _ := br.Peek(br.Buffered())
	if _, err := (countingWriter{c, t}).Write(pending); err != nil {
		st.Close()
		return
	}
	t.bridge(c, st)
}

// bridge copies both ways. An orderly end of one side becomes a half-close of
// the other (FIN on the stream, CloseWrite on TCP); a failure closes both.
func (t *tunnelState) bridge(c net.Conn, st *muxStream) {
	var wg sync.WaitGroup
	wg.Add(2)
	var closeOnce sync.Once
	abort := func() {
		closeOnce.Do(func() {
			st.Close()
			c.Close()
		})
	}
	go func() { // public -> client
		defer wg.Done()
		// 64 KiB reads: two full frames, sent in one write.
		_, err := io.CopyBuffer(countingWriter{st, t}, c, make([]byte, 64<<10))
		if err != nil {
			abort()
			return
		}
		st.CloseWrite()
	}()
	go func() { // client -> public
		defer wg.Done()
		_, err := io.Copy(countingWriter{c, t}, st)
		if err != nil {
			abort()
			return
		}
		if tc, ok := c.(*net.TCPConn); ok {
			tc.CloseWrite()
		}
	}()
	wg.Wait()
	st.Close()
}

type countingWriter struct {
	w io.Writer
	t *tunnelState
}

func (cw countingWriter) Write(p []byte) (int, error) {
	n, err := cw.w.Write(p)
	cw.t.touch(int64(n))
	return n, err
}

// WriteBuffers writes bufs in one system call where the writer is a TCP
// connection (writev), else one after the other.
func (cw countingWriter) WriteBuffers(bufs net.Buffers) (int64, error) {
	n, err := bufs.WriteTo(cw.w)
	cw.t.touch(n)
	return n, err
}
