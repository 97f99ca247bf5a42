package main

import (
	"bufio"
	"bytes"
	"context"
	"crypto/tls"
	"crypto/x509"
	"encoding/binary"
	"errors"
	"io"
	"net"
	"strings"
	"testing"
	"time"

	"github.com/pion/dtls/v2"
)

func startTestDTLSRelay(t *testing.T, requireEMS bool) (*net.UDPAddr, *x509.CertPool, *udpTestLog, io.Closer) {
	t.Helper()
	cert, pool := udpTestCert(t)
	log := &udpTestLog{}
	addr, closer, err := startDTLSListener("127.0.0.1:0", []tls.Certificate{cert}, requireEMS, udpTestAuthorize, log.logf)
	if err != nil {
		t.Fatal(err)
	}
	t.Cleanup(func() { closer.Close() })
	return addr.(*net.UDPAddr), pool, log, closer
}

// dtlsTestClient is a DTLS client that reads like the product's client:
// through a 4096-byte buffered reader, which fails on larger records.
type dtlsTestClient struct {
	conn   *dtls.Conn
	reader *bufio.Reader
}

func dialTestDTLS(t *testing.T, addr *net.UDPAddr, pool *x509.CertPool, ems dtls.ExtendedMasterSecretType) (*dtlsTestClient, error) {
	t.Helper()
	ctx, cancel := context.WithTimeout(context.Background(), udpTestWait)
	defer cancel()
	conn, err := dtls.DialWithContext(ctx, "udp", addr, &dtls.Config{
		RootCAs:              pool,
		ServerName:           "localhost",
		ExtendedMasterSecret: ems,
	})
	if err != nil {
		return nil, err
	}
	t.Cleanup(func() { conn.Close() })
	return &dtlsTestClient{conn: conn, reader: bufio.NewReaderSize(conn, 4096)}, nil
}

func (c *dtlsTestClient) write(t *testing.T, records ...[]byte) {
	t.Helper()
	for _, r := range records {
		if _, err := c.conn.Write(r); err != nil {
			t.Fatalf("write: %v", err)
		}
	}
}

func (c *dtlsTestClient) hello(t *testing.T, tunnelID, auth, dst string) {
	t.Helper()
	c.write(t, []byte(`{"auth":"`+auth+`","dst":"`+dst+`","tunnel_id":"`+tunnelID+`"}`+"\n"))
}

// readPacket reads one framed packet from the relay.
func (c *dtlsTestClient) readPacket(t *testing.T) []byte {
	t.Helper()
	_ = c.conn.SetReadDeadline(time.Now().Add(udpTestWait))
	p, err := readFramedUDPPacket(c.reader)
	if err != nil {
		t.Fatalf("read packet: %v", err)
	}
	return p
}

// waitClosed expects the relay to end the connection.
func (c *dtlsTestClient) waitClosed(t *testing.T) {
	t.Helper()
	_ = c.conn.SetReadDeadline(time.Now().Add(udpTestWait))
	if _, err := c.reader.ReadByte(); !errors.Is(err, io.EOF) {
		t.Fatalf("read ended with %v, want the relay to close the connection", err)
	}
}

func framed(p []byte) []byte {
	out := binary.BigEndian.AppendUint16(nil, uint16(len(p)))
	return append(out, p...)
}

// inRecords cuts b into records of at most n bytes.
func inRecords(b []byte, n int) [][]byte {
	var out [][]byte
	for len(b) > n {
		out = append(out, b[:n])
		b = b[n:]
	}
	return append(out, b)
}

func TestDTLSPacketRoundTrip(t *testing.T) {
	echo := startUDPTestServer(t, echoReply)
	addr, pool, log, closer := startTestDTLSRelay(t, true)
	c, err := dialTestDTLS(t, addr, pool, dtls.RequireExtendedMasterSecret)
	if err != nil {
		t.Fatal(err)
	}
	c.hello(t, udpTestTunnel, udpTestAuth, echo.addr)

	// The product's client writes the length and the payload as two records.
	c.write(t, []byte{0, 2}, []byte("hi"))
	if got := c.readPacket(t); string(got) != "hi" {
		t.Fatalf("echo %q, want hi", got)
	}
	// Two packets in one record, and a packet split over records.
	c.write(t, append(framed([]byte("one")), framed([]byte("two"))...))
	for _, want := range []string{"one", "two"} {
		if got := c.readPacket(t); string(got) != want {
			t.Fatalf("echo %q, want %s", got, want)
		}
	}
	// The largest IPv4 datagram; the relay's records must fit the 4096-byte
	// reader.
	big := bytes.Repeat([]byte("0123456789abcdef"), 65507/16+1)[:65507]
	c.write(t, inRecords(framed(big), 1200)...)
	if got := c.readPacket(t); !bytes.Equal(got, big) {
		t.Fatalf("65507-byte echo came back as %d different bytes", len(got))
	}
	// A packet that no IPv4 datagram can carry is dropped; the tunnel goes on.
	c.write(t, inRecords(framed(bytes.Repeat([]byte{1}, 65535)), 1200)...)
	c.write(t, framed([]byte("after")))
	if got := c.readPacket(t); string(got) != "after" {
		t.Fatalf("echo %q, want after", got)
	}
	log.waitFor(t, "dropped a packet of 65535 bytes")

	senders, _ := echo.received()
	if len(senders) != 5 {
		t.Errorf("destination got %d datagrams, want 5", len(senders))
	}
	for _, s := range senders[1:] {
		if s != senders[0] {
			t.Errorf("destination saw senders %v, want one socket per connection", senders)
			break
		}
	}

	// Closing the listener ends the client's connection.
	if err := closer.Close(); err != nil {
		t.Fatal(err)
	}
	c.waitClosed(t)
}

func TestDTLSExtendedMasterSecret(t *testing.T) {
	echo := startUDPTestServer(t, echoReply)
	cases := []struct {
		name       string
		requireEMS bool
		client     dtls.ExtendedMasterSecretType
		wantOK     bool
	}{
		{"both require it", true, dtls.RequireExtendedMasterSecret, true},
		{"relay requires, client lacks it", true, dtls.DisableExtendedMasterSecret, false},
		{"relay without it, client requires it", false, dtls.RequireExtendedMasterSecret, false},
		{"relay without it, client lacks it", false, dtls.DisableExtendedMasterSecret, true},
	}
	for _, tc := range cases {
		t.Run(tc.name, func(t *testing.T) {
			addr, pool, _, _ := startTestDTLSRelay(t, tc.requireEMS)
			c, err := dialTestDTLS(t, addr, pool, tc.client)
			if (err == nil) != tc.wantOK {
				t.Fatalf("handshake error %v, want success %v", err, tc.wantOK)
			}
			if err == nil {
				c.hello(t, udpTestTunnel, udpTestAuth, echo.addr)
				c.write(t, framed([]byte("ems")))
				if got := c.readPacket(t); string(got) != "ems" {
					t.Fatalf("echo %q, want ems", got)
				}
			}
		})
	}
}

func TestDTLSClosesConnectionOnRefusedHello(t *testing.T) {
	echo := startUDPTestServer(t, echoReply)
	cases := []struct {
		name, tunnelID, auth, dst, logged string
	}{
		{"wrong token", udpTestTunnel, "wrong-token-77", echo.addr, "refused hello"},
		{"empty token", udpTestTunnel, "", echo.addr, "refused hello"},
		{"unknown tunnel", "t-unknown", udpTestAuth, echo.addr, "refused hello"},
		{"no dst", udpTestTunnel, udpTestAuth, "", "has no dst"},
		{"unresolvable dst", udpTestTunnel, udpTestAuth, "127.0.0.1:99999", "resolve dst"},
		{"dst off this machine", udpTestTunnel, udpTestAuth, "192.0.2.10:53", "is not a loopback address"},
	}
	for _, tc := range cases {
		t.Run(tc.name, func(t *testing.T) {
			addr, pool, log, _ := startTestDTLSRelay(t, true)
			c, err := dialTestDTLS(t, addr, pool, dtls.RequireExtendedMasterSecret)
			if err != nil {
				t.Fatal(err)
			}
			c.hello(t, tc.tunnelID, tc.auth, tc.dst)
			c.waitClosed(t)
			log.waitFor(t, tc.logged)
			if tc.auth != "" && strings.Contains(log.text(), tc.auth) {
				t.Errorf("log reveals the presented token:\n%s", log.text())
			}
		})
	}
	if senders, _ := echo.received(); len(senders) != 0 {
		t.Errorf("refused connections reached the destination from %v", senders)
	}
}

func TestDTLSSurvivesBadInput(t *testing.T) {
	echo := startUDPTestServer(t, echoReply)
	addr, pool, log, _ := startTestDTLSRelay(t, true)

	// Datagrams that are no DTLS at all, or only look like a handshake.
	raw, err := net.DialUDP("udp", nil, addr)
	if err != nil {
		t.Fatal(err)
	}
	defer raw.Close()
	for _, d := range [][]byte{
		[]byte("garbage"),
		{22, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3},
		append([]byte{22, 0xfe, 0xfd}, bytes.Repeat([]byte{0xee}, 9000)...),
	} {
		if _, err := raw.Write(d); err != nil {
			t.Fatal(err)
		}
	}

	// logged names the relay's log line for the case; with closes the relay
	// ends the connection without one, else the client leaves first.
	cases := []struct {
		name    string
		records [][]byte
		logged  string
		closes  bool
	}{
		{"hello not JSON", [][]byte{[]byte("hello relay\n")}, "bad hello", true},
		{"hello member not text", [][]byte{[]byte(`{"auth":1,"dst":"x:1","tunnel_id":"t1"}` + "\n")}, "bad hello", true},
		{"endless hello line", inRecords(bytes.Repeat([]byte("{"), 9000), 1000), "longer than", true},
		{"zero length after hello", [][]byte{
			[]byte(`{"auth":"` + udpTestAuth + `","dst":"` + echo.addr + `","tunnel_id":"t1"}` + "\n"),
			{0, 0},
		}, "", true},
		{"length beyond the record, then close_notify", [][]byte{
			[]byte(`{"auth":"` + udpTestAuth + `","dst":"` + echo.addr + `","tunnel_id":"t1"}` + "\n"),
			{0xff, 0xff, 1, 2, 3},
		}, "", false},
	}
	for _, tc := range cases {
		t.Run(tc.name, func(t *testing.T) {
			c, err := dialTestDTLS(t, addr, pool, dtls.RequireExtendedMasterSecret)
			if err != nil {
				t.Fatal(err)
			}
			c.write(t, tc.records...)
			if !tc.closes {
				_ = c.conn.Close()
				return
			}
			c.waitClosed(t)
			if tc.logged != "" {
				log.waitFor(t, tc.logged)
			}
		})
	}

	// A datagram longer than the DTLS layer reads ends that connection
	// instead of silently losing a record of the stream.
	c, err := dialTestDTLS(t, addr, pool, dtls.RequireExtendedMasterSecret)
	if err != nil {
		t.Fatal(err)
	}
	c.hello(t, udpTestTunnel, udpTestAuth, echo.addr)
	c.write(t, []byte{0x27, 0x10}, bytes.Repeat([]byte{7}, 10000))
	c.waitClosed(t)
	log.waitFor(t, "exceeds the 8192 bytes")

	// After all that, a proper client is still served.
	c, err = dialTestDTLS(t, addr, pool, dtls.RequireExtendedMasterSecret)
	if err != nil {
		t.Fatal(err)
	}
	c.hello(t, udpTestTunnel, udpTestAuth, echo.addr)
	c.write(t, framed([]byte("still here")))
	if got := c.readPacket(t); string(got) != "still here" {
		t.Fatalf("echo %q, want still here", got)
	}
	if _, got := echo.received(); len(got) != 1 {
		t.Errorf("destination got %d datagrams, want only the last client's", len(got))
	}
}

func TestDTLSTransportAdmitsLiveTunnelsOfTheRelay(t *testing.T) {
	echo := startUDPTestServer(t, echoReply)
	r, id, auth := newUDPTestRelay(t)
	info := map[string]any{}
	closer, err := startDTLSTransport(r, info, 0, true)
	if err != nil {
		t.Fatal(err)
	}
	defer closer.Close()
	port, ok := info["dtls_port"].(int)
	if !ok || port == 0 {
		t.Fatalf("start line info has dtls_port %v", info["dtls_port"])
	}
	pool := x509.NewCertPool()
	pool.AppendCertsFromPEM(r.tls.caPEM)
	addr := &net.UDPAddr{IP: net.IPv4(127, 0, 0, 1), Port: port}

	c, err := dialTestDTLS(t, addr, pool, dtls.RequireExtendedMasterSecret)
	if err != nil {
		t.Fatal(err)
	}
	c.hello(t, id, auth, echo.addr)
	c.write(t, framed([]byte("live")))
	if got := c.readPacket(t); string(got) != "live" {
		t.Fatalf("echo %q, want live", got)
	}

	r.removeTunnel(id, "removed by test", false)
	c.write(t, framed([]byte("after removal")))
	c.waitClosed(t)
	if _, got := echo.received(); len(got) != 1 {
		t.Errorf("destination got %d datagrams, want none after the removal", len(got)-1)
	}

	c, err = dialTestDTLS(t, addr, pool, dtls.RequireExtendedMasterSecret)
	if err != nil {
		t.Fatal(err)
	}
	c.hello(t, id, auth, echo.addr)
	c.waitClosed(t)
}
