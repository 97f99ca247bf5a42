package main

import (
	"bytes"
	"crypto/tls"
	"crypto/x509"
	"encoding/base64"
	"encoding/json"
	"errors"
	"fmt"
	"net"
	"strings"
	"sync"
	"testing"
	"time"

	"github.com/lucas-clemente/quic-go"
)

// Shared by the QUIC and DTLS listener tests.

const (
	udpTestTunnel = "t1"
	udpTestAuth   = "dp-secret-4f1c"
	udpTestWait   = 5 * time.Second
)

func udpTestAuthorize(tunnelID, auth string) bool {
	return tunnelID == udpTestTunnel && auth == udpTestAuth
}

// udpTestLog collects the listeners' log lines.
type udpTestLog struct {
	mu    sync.Mutex
	lines []string
}

func (l *udpTestLog) logf(format string, args ...any) {
	l.mu.Lock()
	defer l.mu.Unlock()
	l.lines = append(l.lines, fmt.Sprintf(format, args...))
}

func (l *udpTestLog) text() string {
	l.mu.Lock()
	defer l.mu.Unlock()
	return strings.Join(l.lines, "\n")
}

// waitFor waits until a line containing substr has been logged.
func (l *udpTestLog) waitFor(t *testing.T, substr string) {
	t.Helper()
	deadline := time.Now().Add(udpTestWait)
	for !strings.Contains(l.text(), substr) {
		if time.Now().After(deadline) {
			t.Fatalf("no log line containing %q; log:\n%s", substr, l.text())
		}
		time.Sleep(10 * time.Millisecond)
	}
}

// udpTestServer is a loopback UDP server that answers each datagram with what
// reply returns and remembers the senders' addresses.
type udpTestServer struct {
	addr    string
	mu      sync.Mutex
	senders []string
	got     [][]byte
}

func startUDPTestServer(t *testing.T, reply func([]byte) [][]byte) *udpTestServer {
	t.Helper()
	pc, err := net.ListenUDP("udp", &net.UDPAddr{IP: net.IPv4(127, 0, 0, 1)})
	if err != nil {
		t.Fatal(err)
	}
	s := &udpTestServer{addr: pc.LocalAddr().String()}
	done := make(chan struct{})
	go func() {
		defer close(done)
		buf := make([]byte, 65536)
		for {
			n, from, err := pc.ReadFromUDP(buf)
			if err != nil {
				return
			}
			payload := append([]byte(nil), buf[:n]...)
			s.mu.Lock()
			s.senders = append(s.senders, from.String())
			s.got = append(s.got, payload)
			s.mu.Unlock()
			for _, r := range reply(payload) {
				_, _ = pc.WriteToUDP(r, from)
			}
		}
	}()
	t.Cleanup(func() { pc.Close(); <-done })
	return s
}

func echoReply(p []byte) [][]byte { return [][]byte{p} }

func (s *udpTestServer) received() ([]string, [][]byte) {
	s.mu.Lock()
	defer s.mu.Unlock()
	return append([]string(nil), s.senders...), append([][]byte(nil), s.got...)
}

// udpTestCert returns a throw-away server certificate and a pool with its CA.
func udpTestCert(t *testing.T) (tls.Certificate, *x509.CertPool) {
	t.Helper()
	m, err := generateTLSMaterial()
	if err != nil {
		t.Fatal(err)
	}
	pool := x509.NewCertPool()
	if !pool.AppendCertsFromPEM(m.caPEM) {
		t.Fatal("CA certificate does not parse")
	}
	return m.cert, pool
}

func startTestQUICRelay(t *testing.T) (string, *x509.CertPool, *udpTestLog) {
	t.Helper()
	cert, pool := udpTestCert(t)
	log := &udpTestLog{}
	addr, closer, err := startQUICListener("127.0.0.1:0",
		&tls.Config{Certificates: []tls.Certificate{cert}}, udpTestAuthorize, log.logf)
	if err != nil {
		t.Fatal(err)
	}
	t.Cleanup(func() { closer.Close() })
	return addr.String(), pool, log
}

func dialTestQUIC(t *testing.T, addr string, pool *x509.CertPool, alpn string) (quic.Connection, error) {
	t.Helper()
	conn, err := quic.DialAddr(addr,
		&tls.Config{RootCAs: pool, ServerName: "localhost", NextProtos: []string{alpn}},
		&quic.Config{EnableDatagrams: true, HandshakeIdleTimeout: udpTestWait})
	if err == nil {
		t.Cleanup(func() { _ = conn.CloseWithError(0, "") })
	}
	return conn, err
}

func quicTestMessage(flowID, dst, tunnelID, auth string, data []byte) []byte {
	b, _ := json.Marshal(map[string]string{
		"auth": auth, "data": base64.StdEncoding.EncodeToString(data), "dst": dst,
		"flow_id": flowID, "protocol": "udp", "tunnel_id": tunnelID,
	})
	return b
}

type quicTestReceived struct {
	payload []byte
	err     error
}

// receiveQUICDatagram waits for the next datagram or the connection's end.
func receiveQUICDatagram(t *testing.T, conn quic.Connection) ([]byte, error) {
	t.Helper()
	ch := make(chan quicTestReceived, 1)
	go func() {
		p, err := conn.ReceiveMessage()
		ch <- quicTestReceived{p, err}
	}()
	select {
	case r := <-ch:
		return r.payload, r.err
	case <-time.After(udpTestWait):
		t.Fatal("no QUIC datagram arrived")
		return nil, nil
	}
}

// receiveQUICReply waits for the next reply and decodes it.
func receiveQUICReply(t *testing.T, conn quic.Connection) map[string]string {
	t.Helper()
	payload, err := receiveQUICDatagram(t, conn)
	if err != nil {
		t.Fatalf("receive: %v", err)
	}
	var reply map[string]string
	if err := json.Unmarshal(payload, &reply); err != nil {
		t.Fatalf("reply %q: %v", payload, err)
	}
	return reply
}

func TestQUICDatagramRoundTripPerFlow(t *testing.T) {
	echo := startUDPTestServer(t, echoReply)
	addr, pool, _ := startTestQUICRelay(t)
	conn, err := dialTestQUIC(t, addr, pool, quicALPN)
	if err != nil {
		t.Fatal(err)
	}

	flows := []struct {
		id   string
		data []byte
	}{
		{"127.0.0.1:50000", []byte("hi")},
		{"[::1]:50001", []byte{0, 0xff, '\n', '"', 0x80}},
	}
	for _, f := range flows {
		if err := conn.SendMessage(quicTestMessage(f.id, echo.addr, udpTestTunnel, udpTestAuth, f.data)); err != nil {
			t.Fatal(err)
		}
		reply := receiveQUICReply(t, conn)
		want := map[string]string{
			"tunnel_id": udpTestTunnel, "flow_id": f.id, "protocol": "udp",
			"data": base64.StdEncoding.EncodeToString(f.data),
		}
		for k, v := range want {
			if reply[k] != v {
				t.Errorf("flow %s: reply %s = %q, want %q", f.id, k, reply[k], v)
			}
		}
	}
	// A second datagram on the first flow leaves from that flow's socket.
	if err := conn.SendMessage(quicTestMessage(flows[0].id, echo.addr, udpTestTunnel, udpTestAuth, []byte("again"))); err != nil {
		t.Fatal(err)
	}
	if reply := receiveQUICReply(t, conn); reply["flow_id"] != flows[0].id {
		t.Errorf("reply to the first flow names flow %q", reply["flow_id"])
	}
	senders, _ := echo.received()
	if len(senders) != 3 || senders[0] == senders[1] || senders[0] != senders[2] {
		t.Errorf("destination saw senders %v, want one socket per flow id", senders)
	}
}

func TestQUICRefusesAnotherALPN(t *testing.T) {
	addr, pool, _ := startTestQUICRelay(t)
	if _, err := dialTestQUIC(t, addr, pool, "h3"); err == nil {
		t.Fatal("handshake with ALPN h3 succeeded")
	}
}

func TestQUICClosesConnectionOnRefusedAuth(t *testing.T) {
	cases := []struct{ name, tunnelID, auth string }{
		{"wrong token", udpTestTunnel, "wrong-token-77"},
		{"empty token", udpTestTunnel, ""},
		{"unknown tunnel", "t-unknown", udpTestAuth},
	}
	for _, tc := range cases {
		t.Run(tc.name, func(t *testing.T) {
			echo := startUDPTestServer(t, echoReply)
			addr, pool, log := startTestQUICRelay(t)
			conn, err := dialTestQUIC(t, addr, pool, quicALPN)
			if err != nil {
				t.Fatal(err)
			}
			if err := conn.SendMessage(quicTestMessage("127.0.0.1:1", echo.addr, tc.tunnelID, tc.auth, []byte("x"))); err != nil {
				t.Fatal(err)
			}
			_, err = receiveQUICDatagram(t, conn)
			var appErr *quic.ApplicationError
			if !errors.As(err, &appErr) || appErr.ErrorCode != quicCloseUnauthorized {
				t.Fatalf("connection ended with %v, want application error %#x", err, quicCloseUnauthorized)
			}
			if senders, _ := echo.received(); len(senders) != 0 {
				t.Errorf("refused datagram reached the destination from %v", senders)
			}
			log.waitFor(t, "refused datagram for tunnel")
			if tc.auth != "" && strings.Contains(log.text(), tc.auth) {
				t.Errorf("log reveals the presented token:\n%s", log.text())
			}
		})
	}
}

func TestQUICDropsBadDatagramsAndKeepsServing(t *testing.T) {
	// The destination answers "big" with a reply too large for one
	// datagram followed by a small one, and echoes everything else.
	dst := startUDPTestServer(t, func(p []byte) [][]byte {
		if string(p) == "big" {
			return [][]byte{bytes.Repeat([]byte("B"), 2000), []byte("small")}
		}
		return [][]byte{p}
	})
	addr, pool, log := startTestQUICRelay(t)
	conn, err := dialTestQUIC(t, addr, pool, quicALPN)
	if err != nil {
		t.Fatal(err)
	}
	bad := [][]byte{
		[]byte("garbage"),
		{0xff, 0x00, 0x7b},
		[]byte(`{"auth":"` + udpTestAuth + `","data":"aGk=","dst":"` + dst.addr + `"`), // truncated
		[]byte(`{"auth":"` + udpTestAuth + `","data":"***","dst":"` + dst.addr + `","flow_id":"f","protocol":"udp","tunnel_id":"t1"}`),
		[]byte(`{"auth":"` + udpTestAuth + `","data":"aGk=","dst":{"host":1},"flow_id":"f","protocol":"udp","tunnel_id":"t1"}`),
		quicTestMessage("f", "127.0.0.1:99999", udpTestTunnel, udpTestAuth, []byte("bad port")),
		quicTestMessage("g", "192.0.2.10:53", udpTestTunnel, udpTestAuth, []byte("not this machine")),
		bytes.Repeat([]byte("["), 1100),
	}
	for _, b := range bad {
		if err := conn.SendMessage(b); err != nil {
			t.Fatalf("send %q: %v", b, err)
		}
	}
	if err := conn.SendMessage(quicTestMessage("f", dst.addr, udpTestTunnel, udpTestAuth, []byte("big"))); err != nil {
		t.Fatal(err)
	}
	reply := receiveQUICReply(t, conn)
	if data, _ := base64.StdEncoding.DecodeString(reply["data"]); string(data) != "small" {
		t.Fatalf("first reply carries %q, want the small one (the large one is dropped)", data)
	}
	log.waitFor(t, "does not fit one datagram")
	for _, want := range []string{"resolve dst", "192.0.2.10:53 is not a loopback address"} {
		if !strings.Contains(log.text(), want) {
			t.Errorf("no log line with %q:\n%s", want, log.text())
		}
	}
	if _, got := dst.received(); len(got) != 1 {
		t.Errorf("destination got %d datagrams, want only the valid one", len(got))
	}
}

func TestParseQUICClientMessage(t *testing.T) {
	valid := `{"auth":"a","data":"aGk=","dst":"127.0.0.1:53","flow_id":"127.0.0.1:5000","protocol":"udp","tunnel_id":"t1"}`
	msg, err := parseQUICClientMessage([]byte(valid))
	if err != nil {
		t.Fatal(err)
	}
	want := quicClientMessage{tunnelID: "t1", auth: "a", flowID: "127.0.0.1:5000", dst: "127.0.0.1:53", data: []byte("hi")}
	if msg.tunnelID != want.tunnelID || msg.auth != want.auth || msg.flowID != want.flowID ||
		msg.dst != want.dst || !bytes.Equal(msg.data, want.data) {
		t.Errorf("parsed %+v, want %+v", msg, want)
	}

	// A null or absent auth and empty data are accepted; the authorizer
	// decides about the token.
	msg, err = parseQUICClientMessage([]byte(`{"auth":null,"data":"","dst":"d:1","flow_id":"f","protocol":"udp","tunnel_id":"t1"}`))
	if err != nil || msg.auth != "" || len(msg.data) != 0 {
		t.Errorf("null auth, empty data: %+v, %v", msg, err)
	}

	refused := map[string]string{
		"not JSON":             `hello`,
		"JSON null":            `null`,
		"JSON array":           `["udp"]`,
		"protocol in capitals": strings.Replace(valid, `"udp"`, `"UDP"`, 1),
		"protocol key case":    strings.Replace(valid, `"protocol"`, `"Protocol"`, 1),
		"missing flow_id":      strings.Replace(valid, `"flow_id"`, `"flow"`, 1),
		"missing dst":          strings.Replace(valid, `"dst":"127.0.0.1:53"`, `"dst":""`, 1),
		"missing tunnel_id":    strings.Replace(valid, `"tunnel_id":"t1"`, `"tunnel_id":null`, 1),
		"number member":        strings.Replace(valid, `"a"`, `7`, 1),
		"bad base64":           strings.Replace(valid, `aGk=`, `aGk`, 1),
	}
	for name, input := range refused {
		if _, err := parseQUICClientMessage([]byte(input)); err == nil {
			t.Errorf("%s: %s accepted", name, input)
		}
	}
}

func TestQUICCloseEndsConnections(t *testing.T) {
	cert, pool := udpTestCert(t)
	addr, closer, err := startQUICListener("127.0.0.1:0",
		&tls.Config{Certificates: []tls.Certificate{cert}}, udpTestAuthorize, (&udpTestLog{}).logf)
	if err != nil {
		t.Fatal(err)
	}
	conn, err := dialTestQUIC(t, addr.String(), pool, quicALPN)
	if err != nil {
		t.Fatal(err)
	}
	if err := closer.Close(); err != nil {
		t.Fatal(err)
	}
	if _, err := receiveQUICDatagram(t, conn); err == nil {
		t.Fatal("connection still delivers datagrams after the listener closed")
	}
}

// newUDPTestRelay returns a relay that checks data-plane tokens, with one
// live udp tunnel, and that tunnel's id and token.
func newUDPTestRelay(t *testing.T) (*Relay, string, string) {
	t.Helper()
	const secret = "dp-hmac-secret"
	r, err := NewRelay(Options{
		Host:     "127.0.0.1",
		Users:    []devUser{{ID: 1, Login: "dev", Password: "pw"}},
		DPSecret: secret,
		UDPIdle:  time.Second,
		GuestTTL: time.Hour,
	}, (&udpTestLog{}).logf)
	if err != nil {
		t.Fatal(err)
	}
	tn, err := r.createTunnel(TunnelCreateRequest{Protocol: "udp", TargetAddr: "127.0.0.1:53"}, principal{via: "guest"})
	if err != nil {
		t.Fatal(err)
	}
	t.Cleanup(func() { r.removeTunnel(tn.id(), "test over", false) })
	return r, tn.id(), dataPlaneAuth(secret, tn.id())
}

func TestQUICTransportAdmitsLiveTunnelsOfTheRelay(t *testing.T) {
	echo := startUDPTestServer(t, echoReply)
	r, id, auth := newUDPTestRelay(t)
	info := map[string]any{}
	closer, err := startQUICTransport(r, info, 0)
	if err != nil {
		t.Fatal(err)
	}
	defer closer.Close()
	port, ok := info["quic_port"].(int)
	if !ok || port == 0 {
		t.Fatalf("start line info has quic_port %v", info["quic_port"])
	}
	pool := x509.NewCertPool()
	pool.AppendCertsFromPEM(r.tls.caPEM)
	conn, err := dialTestQUIC(t, fmt.Sprintf("127.0.0.1:%d", port), pool, quicALPN)
	if err != nil {
		t.Fatal(err)
	}

	if err := conn.SendMessage(quicTestMessage("127.0.0.1:5000", echo.addr, id, auth, []byte("live"))); err != nil {
		t.Fatal(err)
	}
	if reply := receiveQUICReply(t, conn); reply["data"] != base64.StdEncoding.EncodeToString([]byte("live")) {
		t.Fatalf("reply %v", reply)
	}
	r.removeTunnel(id, "removed by test", false)
	if err := conn.SendMessage(quicTestMessage("127.0.0.1:5000", echo.addr, id, auth, []byte("gone"))); err != nil {
		t.Fatal(err)
	}
	_, err = receiveQUICDatagram(t, conn)
	var appErr *quic.ApplicationError
	if !errors.As(err, &appErr) || appErr.ErrorCode != quicCloseUnauthorized {
		t.Fatalf("after removal the connection ended with %v, want application error %#x", err, quicCloseUnauthorized)
	}
}

func TestUDPTransportsOffWithNegativePort(t *testing.T) {
	r, _, _ := newUDPTestRelay(t)
	info := map[string]any{}
	qc, qerr := startQUICTransport(r, info, -1)
	dc, derr := startDTLSTransport(r, info, -1, true)
	if qc != nil || dc != nil || qerr != nil || derr != nil || len(info) != 0 {
		t.Fatalf("negative ports started something: %v %v %v %v, info %v", qc, dc, qerr, derr, info)
	}
}
