package main

import (
	"bufio"
	"bytes"
	"encoding/binary"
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

// A reverse-mode stream with a PSK: the client's preface in the clear, then
// its packets as records (counter nonces, length and payload apart); the
// relay forwards to the UDP destination and answers with records.
func TestReverseUDPWithPSK(t *testing.T) {
	const psk = "0123456789abcdef0123456789abcdef"
	r, srv := newTestRelay(t, func(o *Options) { o.PSK = psk })
	tn, err := r.createTunnel(TunnelCreateRequest{Protocol: "udp", TargetAddr: "127.0.0.1:9"}, principal{via: "guest"})
	if err != nil {
		t.Fatal(err)
	}
	echo, err := net.ListenUDP("udp", &net.UDPAddr{IP: net.IPv4(127, 0, 0, 1)})
	if err != nil {
		t.Fatal(err)
	}
	defer echo.Close()
	go func() {
		buf := make([]byte, 65535)
		for {
			n, from, err := echo.ReadFromUDP(buf)
			if err != nil {
				return
			}
			echo.WriteToUDP(append([]byte("echo:"), buf[:n]...), from)
		}
	}()

	cli := dialDataPlane(t, srv.URL, tn.id())
	st, err := cli.OpenStream()
	if err != nil {
		t.Fatal(err)
	}
	if st.ID() != 3 {
		t.Fatalf("client stream id %d", st.ID())
	}
	st.Write(encodePreface(map[string]string{"dst": echo.LocalAddr().String(), "proto": "udp", "tunnel_id": tn.id()}))
	clientRecord(t, st, psk, tn.id(), 0, []byte{0, 5})
	clientRecord(t, st, psk, tn.id(), 1, []byte("hello"))

	aead, _ := newStreamAEAD(psk, tn.id())
	done := make(chan error, 1)
	go func() {
		// The client reads one record per read: first the length, then the payload.
		var plains []string
		for len(plains) < 2 {
			hdr := make([]byte, 28)
			if _, err := io.ReadFull(st, hdr); err != nil {
				done <- err
				return
			}
			sealed := make([]byte, binary.BigEndian.Uint32(hdr[:4]))
			if _, err := io.ReadFull(st, sealed); err != nil {
				done <- err
				return
			}
			plain, err := aead.Open(nil, hdr[4:], sealed, nil)
			if err != nil {
				done <- err
				return
			}
			plains = append(plains, string(plain))
		}
		if plains[0] != "\x00\x0a" || plains[1] != "echo:hello" {
			done <- fmt.Errorf("records %q", plains)
			return
		}
		done <- nil
	}()
	select {
	case err := <-done:
		if err != nil {
			t.Fatal(err)
		}
	case <-time.After(10 * time.Second):
		t.Fatal("no answer through the encrypted stream")
	}
	st.CloseWrite()
	waitFor(t, 5*time.Second, "relay ends the reverse stream", func() bool { live, _ := tn.liveStreams(); return live == 0 })
}

// BenchmarkPublicToClient measures one public connection's bytes through the
// relay to a client end that discards them.
func BenchmarkPublicToClient(b *testing.B) {
	r, srv := newTestRelayB(b)
	tn, err := r.createTunnel(TunnelCreateRequest{Protocol: "tcp", TargetAddr: "127.0.0.1:7"}, principal{via: "guest"})
	if err != nil {
		b.Fatal(err)
	}
	url := "ws" + strings.TrimPrefix(srv.URL, "http") + "/ws?mode=data&tunnel_id=" + tn.id()
	ws, _, err := websocket.DefaultDialer.Dial(url, nil)
	if err != nil {
		b.Fatal(err)
	}
	cli, err := newMuxSession(newWSStream(ws), defaultMuxConfig(), true)
	if err != nil {
		b.Fatal(err)
	}
	defer cli.Close()
	go func() {
		for {
			st, err := cli.AcceptStream()
			if err != nil {
				return
			}
			go func() {
				br := bufio.NewReader(st)
				readPrefaceLine(br)
				st.Write([]byte("{\"ok\":true}\n"))
				n, _ := io.Copy(io.Discard, br)
				fmt.Fprintf(st, "%d", n)
				st.CloseWrite()
			}()
		}
	}()
	chunk := make([]byte, 1<<20)
	b.SetBytes(int64(len(chunk)))
	b.ResetTimer()
	c, err := net.Dial("tcp", tn.publicAddr)
	if err != nil {
		b.Fatal(err)
	}
	for i := 0; i < b.N; i++ {
		if _, err := c.Write(chunk); err != nil {
			b.Fatal(err)
		}
	}
	c.(*net.TCPConn).CloseWrite()
	got, _ := io.ReadAll(c)
	c.Close()
	if string(got) != fmt.Sprint(b.N*len(chunk)) {
		b.Fatalf("client counted %s bytes", got)
	}
}
