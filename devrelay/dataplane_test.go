package main

import (
	"bufio"
	"bytes"
	"fmt"
	"io"
	"net"
	"strings"
	"sync"
	"testing"
	"time"

	"github.com/gorilla/websocket"
)

// dialDataPlane connects a client end of the multiplexer (our own, client
// mode) to the relay's data plane for the tunnel.
func dialDataPlane(t *testing.T, base, tunnelID string) *muxSession {
	t.Helper()
	url := "ws" + strings.TrimPrefix(base, "http") + "/ws?mode=data&tunnel_id=" + tunnelID
	ws, _, err := websocket.DefaultDialer.Dial(url, nil)
	if err != nil {
		t.Fatal(err)
	}
	cfg := defaultMuxConfig()
	cli, err := newMuxSession(newWSStream(ws), cfg, true)
	if err != nil {
		t.Fatal(err)
	}
	t.Cleanup(func() { cli.Close() })
	return cli
}

// serveEcho plays the client's incoming stream service against an echo
// backend: preface, {"ok":true}, then echo with half-close.
func serveEcho(t *testing.T, cli *muxSession, wantDst string) {
	for {
		st, err := cli.AcceptStream()
		if err != nil {
			return
		}
		go func(st *muxStream) {
			br := bufio.NewReader(st)
			preface, err := readPrefaceLine(br)
			if err != nil || preface["dst"] != wantDst || preface["proto"] != "tcp" {
				t.Errorf("preface %v, %v", preface, err)
				st.Close()
				return
			}
			st.Write([]byte("{\"ok\":true}\n"))
			io.Copy(st, br)
			st.CloseWrite()
		}(st)
	}
}

func TestPublicConnectionsThroughDataPlane(t *testing.T) {
	r, srv := newTestRelay(t)
	tn, err := r.createTunnel(TunnelCreateRequest{Protocol: "tcp", TargetAddr: "127.0.0.1:7"}, principal{via: "guest"})
	if err != nil {
		t.Fatal(err)
	}
	cli := dialDataPlane(t, srv.URL, tn.id())
	go serveEcho(t, cli, "127.0.0.1:7")

	const conns = 12
	var wg sync.WaitGroup
	for i := 0; i < conns; i++ {
		wg.Add(1)
		go func(i int) {
			defer wg.Done()
			c, err := net.Dial("tcp", tn.publicAddr)
			if err != nil {
				t.Error(err)
				return
			}
			defer c.Close()
			c.SetDeadline(time.Now().Add(20 * time.Second))
			payload := bytes.Repeat([]byte(fmt.Sprintf("conn %d;", i)), 5000+i*1000)
			go func() {
				c.Write(payload)
				c.(*net.TCPConn).CloseWrite()
			}()
			got, err := io.ReadAll(c)
			if err != nil || !bytes.Equal(got, payload) {
				t.Errorf("connection %d: %d of %d bytes back, %v", i, len(got), len(payload), err)
			}
		}(i)
	}
	wg.Wait()
	waitFor(t, 5*time.Second, "relay streams released", func() bool { live, _ := tn.liveStreams(); return live == 0 })
	waitFor(t, 5*time.Second, "client streams released", func() bool { return cli.NumStreams() == 0 })
	if _, opened := tn.liveStreams(); opened != conns {
		t.Fatalf("%d streams opened for %d connections", opened, conns)
	}
}

func TestRemovalClosesDataPlaneAndListener(t *testing.T) {
	r, srv := newTestRelay(t)
	tn, err := r.createTunnel(TunnelCreateRequest{Protocol: "tcp", TargetAddr: "127.0.0.1:7"}, principal{via: "guest"})
	if err != nil {
		t.Fatal(err)
	}
	cli := dialDataPlane(t, srv.URL, tn.id())
	waitFor(t, 5*time.Second, "session registered", func() bool { return len(tn.sessionList()) == 1 })
	r.removeTunnel(tn.id(), "test", false)
	select {
	case <-cli.readErrCh:
	case <-time.After(5 * time.Second):
		t.Fatal("client session still open after removal")
	}
	if _, err := net.DialTimeout("tcp", tn.publicAddr, time.Second); err == nil {
		t.Fatal("public listener still accepts after removal")
	}
	if r.AuthorizeTunnel(tn.id(), "") {
		t.Fatal("removed tunnel still authorized")
	}
}
