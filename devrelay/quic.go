package main

// The QUIC endpoint of the UDP reverse mode. A client opens one QUIC
// connection with datagrams enabled and sends every local UDP datagram as one
// QUIC datagram holding a JSON message:
//
//	{"auth":"…","data":"<base64>","dst":"host:port","flow_id":"…","protocol":"udp","tunnel_id":"…"}
//
// Each distinct flow id gets a UDP socket of its own towards dst, so the
// destination sees every local sender of the client as a separate peer. What
// the destination answers goes back as one QUIC datagram per UDP datagram:
//
//	{"tunnel_id":"…","flow_id":"…","protocol":"udp","data":"<base64>"}

import (
	"context"
	"crypto/tls"
	"encoding/base64"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"io"
	"net"
	"strconv"
	"sync"
	"syscall"
	"time"

	"github.com/lucas-clemente/quic-go"
)

const (
	quicALPN = "quorvantis-quic"

	// Application error codes of the CONNECTION_CLOSE frames this relay sends.
	quicCloseShutdown     quic.ApplicationErrorCode = 0
	quicCloseUnauthorized quic.ApplicationErrorCode = 0x101

	// quic-go sends a DATAGRAM frame in one packet and does not check it
	// against the packet size, so replies are kept below what fits into a
	// 1232-byte packet (the smallest it starts with) after a short header
	// with the longest connection id, the packet number and the AEAD tag.
	quicMaxReplyMessage = 1150

	// Bounds per connection: flows without traffic in either direction for
	// this long lose their socket, and a connection holds at most this many.
	quicFlowIdleTimeout   = 2 * time.Minute
	quicMaxFlowsPerConn   = 256
	quicDropLogsPerConn   = 10
	quicUDPReceiveBufSize = 65535
)

var flagQUICPort = flag.Int("quic-port", 8443,
	"QUIC datagram port of the UDP reverse mode (0 = ephemeral, negative = off; ephemeral when not given and -port is 0)")

// Test hook: a relay that offers another ALPN, so that a client can be seen
// to refuse the handshake.
var flagQUICALPN = flag.String("quic-alpn", quicALPN, "ALPN the QUIC listener offers (tests only; the client wants "+quicALPN+")")

func init() {
	extraTransports = append(extraTransports, func(r *Relay, info map[string]any) (io.Closer, error) {
		return startQUICTransport(r, info, transportPort("quic-port", *flagQUICPort))
	})
}

// startQUICTransport runs the QUIC listener for r on port (negative: none)
// and records the port as "quic_port" in info.
func startQUICTransport(r *Relay, info map[string]any, port int) (io.Closer, error) {
	if port < 0 {
		return nil, nil
	}
	tlsConf := r.TLSConfig()
	tlsConf.NextProtos = []string{*flagQUICALPN}
	addr, closer, err := startQUICListener(net.JoinHostPort(r.opts.Host, strconv.Itoa(port)),
		tlsConf, r.AuthorizeTunnel, r.logf)
	if err != nil {
		return nil, err
	}
	info["quic_port"] = addr.(*net.UDPAddr).Port
	r.setQUICSender(closer.(*quicRelay).sendToTunnel)
	r.logf("quic: listening on %s (ALPN %s, datagrams)", addr, *flagQUICALPN)
	return closer, nil
}

// transportPort is the port a further transport listens on: the flag's value
// when it was given, else its default; but with an ephemeral API port (-port
// 0) an ephemeral one too, so that relays started side by side, as tests do,
// never compete for the default ports.
func transportPort(flagName string, value int) int {
	given := false
	flag.Visit(func(f *flag.Flag) {
		if f.Name == flagName {
			given = true
		}
	})
	if !given && *flagPort == 0 {
		return 0
	}
	return value
}

// quicClientMessage is one datagram from the client, already checked.
type quicClientMessage struct {
	tunnelID string
	auth     string
	flowID   string
	dst      string
	data     []byte
}

type quicReplyMessage struct {
	TunnelID string `json:"tunnel_id"`
	FlowID   string `json:"flow_id"`
	Protocol string `json:"protocol"`
	Data     string `json:"data"`
}

// startQUICListener serves the QUIC datagram transport on addr until the
// returned Closer is closed. tlsConf supplies the certificate and, when it
// names one, the ALPN (else quicALPN); the TLS version is set here.
func startQUICListener(addr string, tlsConf *tls.Config, authorize TunnelAuthorizer,
	logf func(format string, args ...any)) (net.Addr, io.Closer, error) {
	if tlsConf == nil {
		return nil, nil, errors.New("quic listener: no TLS configuration")
	}
	if authorize == nil {
		return nil, nil, errors.New("quic listener: no tunnel authorizer")
	}
	serverTLS := tlsConf.Clone()
	if len(serverTLS.NextProtos) == 0 {
		serverTLS.NextProtos = []string{quicALPN}
	}
	serverTLS.MinVersion = tls.VersionTLS13

	ln, err := quic.ListenAddr(addr, serverTLS, &quic.Config{
		Versions:        []quic.VersionNumber{quic.Version1, quic.Version2},
		EnableDatagrams: true,
		MaxIdleTimeout:  30 * time.Second,
		// Keeps a quiet tunnel alive: the client sends no keep-alives.
		KeepAlivePeriod: 10 * time.Second,
		// Loopback development relay: no Retry round trip.
		RequireAddressValidation: func(net.Addr) bool { return false },
		// The transport uses datagrams only.
		MaxIncomingStreams:    -1,
		MaxIncomingUniStreams: -1,
	})
	if err != nil {
		return nil, nil, fmt.Errorf("quic listen %s: %w", addr, err)
	}
	ctx, cancel := context.WithCancel(context.Background())
	r := &quicRelay{
		ln:        ln,
		cancel:    cancel,
		authorize: authorize,
		logf:      logf,
		conns:     make(map[quic.Connection]*quicSession),
	}
	r.wg.Add(1)
	go r.acceptLoop(ctx)
	return ln.Addr(), r, nil
}

type quicRelay struct {
	ln        quic.Listener
	cancel    context.CancelFunc
	authorize TunnelAuthorizer
	logf      func(format string, args ...any)

	mu     sync.Mutex
	conns  map[quic.Connection]*quicSession
	closed bool

	closeOnce sync.Once
	wg        sync.WaitGroup
}

func (r *quicRelay) acceptLoop(ctx context.Context) {
	defer r.wg.Done()
	for {
		conn, err := r.ln.Accept(ctx)
		if err != nil {
			return
		}
		r.mu.Lock()
		if r.closed {
			r.mu.Unlock()
			_ = conn.CloseWithError(quicCloseShutdown, "relay shutting down")
			return
		}
		s := &quicSession{
			conn:      conn,
			authorize: r.authorize,
			logf:      r.logf,
			peer:      conn.RemoteAddr().String(),
			flows:     make(map[string]*quicFlow),
		}
		r.conns[conn] = s
		r.wg.Add(1)
		r.mu.Unlock()
		go func() {
			defer r.wg.Done()
			s.run()
			r.mu.Lock()
			delete(r.conns, conn)
			r.mu.Unlock()
		}()
	}
}

// sendToTunnel is a test hook: it sends payload as it is, one datagram, on
// every connection that has carried an admitted datagram for the tunnel, and
// returns on how many.
func (r *quicRelay) sendToTunnel(tunnelID string, payload []byte) int {
	r.mu.Lock()
	sessions := make([]*quicSession, 0, len(r.conns))
	for _, s := range r.conns {
		sessions = append(sessions, s)
	}
	r.mu.Unlock()
	sent := 0
	for _, s := range sessions {
		s.mu.Lock()
		ours := s.tunnelID == tunnelID
		s.mu.Unlock()
		if ours && s.conn.SendMessage(payload) == nil {
			sent++
		}
	}
	return sent
}

// Close stops accepting, closes every connection and waits for their
// handlers, flow sockets included.
func (r *quicRelay) Close() error {
	var err error
	r.closeOnce.Do(func() {
		r.mu.Lock()
		r.closed = true
		conns := make([]quic.Connection, 0, len(r.conns))
		for c := range r.conns {
			conns = append(conns, c)
		}
		r.mu.Unlock()
		for _, c := range conns {
			_ = c.CloseWithError(quicCloseShutdown, "relay shutting down")
		}
		r.cancel()
		err = r.ln.Close()
		r.wg.Wait()
	})
	return err
}

// quicSession serves one client connection.
type quicSession struct {
	conn      quic.Connection
	authorize TunnelAuthorizer
	logf      func(format string, args ...any)
	peer      string

	mu       sync.Mutex
	flows    map[string]*quicFlow
	tunnelID string // of the last admitted datagram
	closed   bool
	drops    int
	wg       sync.WaitGroup
}

// quicFlow is one local sender of the client and its socket towards dst.
type quicFlow struct {
	id       string
	tunnelID string
	dst      string
	sock     *net.UDPConn
	lastUse  time.Time // guarded by quicSession.mu
}

func (s *quicSession) run() {
	defer s.closeFlows()
	for {
		payload, err := s.conn.ReceiveMessage()
		if err != nil {
			return
		}
		if !s.handle(payload) {
			return
		}
	}
}

// handle forwards one client datagram; it returns false when the connection
// has been closed because the client is not admitted.
func (s *quicSession) handle(payload []byte) bool {
	msg, err := parseQUICClientMessage(payload)
	if err != nil {
		s.drop("dropped datagram: %v", err)
		return true
	}
	if !s.authorize(msg.tunnelID, msg.auth) {
		s.logf("quic %s: refused datagram for tunnel %q; closing connection", s.peer, msg.tunnelID)
		_ = s.conn.CloseWithError(quicCloseUnauthorized, "unauthorized")
		return false
	}
	s.mu.Lock()
	s.tunnelID = msg.tunnelID
	s.mu.Unlock()
	flow, err := s.flowFor(msg)
	if err != nil {
		s.drop("flow %q: %v", msg.flowID, err)
		return true
	}
	if _, err := flow.sock.Write(msg.data); err != nil {
		s.drop("flow %q: send to %s: %v", msg.flowID, msg.dst, err)
	}
	return true
}

// flowFor returns the flow for msg, opening its socket on first use. A flow
// id that reappears with another destination gets a fresh socket.
func (s *quicSession) flowFor(msg quicClientMessage) (*quicFlow, error) {
	s.mu.Lock()
	if f, ok := s.flows[msg.flowID]; ok {
		if f.dst == msg.dst {
			f.lastUse = time.Now()
			s.mu.Unlock()
			return f, nil
		}
		delete(s.flows, msg.flowID)
		_ = f.sock.Close()
	}
	full := len(s.flows) >= quicMaxFlowsPerConn
	s.mu.Unlock()
	if full {
		return nil, fmt.Errorf("more than %d flows on one connection", quicMaxFlowsPerConn)
	}

	raddr, err := resolveLoopbackUDP(msg.dst)
	if err != nil {
		return nil, err
	}
	sock, err := net.DialUDP("udp", nil, raddr)
	if err != nil {
		return nil, err
	}
	_ = sock.SetReadBuffer(udpFlowReadBuffer)
	f := &quicFlow{id: msg.flowID, tunnelID: msg.tunnelID, dst: msg.dst, sock: sock, lastUse: time.Now()}

	s.mu.Lock()
	defer s.mu.Unlock()
	if s.closed {
		_ = sock.Close()
		return nil, net.ErrClosed
	}
	s.flows[f.id] = f
	s.wg.Add(1)
	go s.relayReplies(f)
	return f, nil
}

// relayReplies sends every datagram that arrives on the flow's socket back to
// the client, until the socket is closed or the flow has been idle too long.
func (s *quicSession) relayReplies(f *quicFlow) {
	defer s.wg.Done()
	defer f.sock.Close()
	buf := make([]byte, quicUDPReceiveBufSize)
	for {
		if err := f.sock.SetReadDeadline(time.Now().Add(quicFlowIdleTimeout)); err != nil {
			s.forget(f)
			return
		}
		n, err := f.sock.Read(buf)
		if err != nil {
			var ne net.Error
			switch {
			case errors.As(err, &ne) && ne.Timeout():
				if s.forgetIfIdle(f) {
					return
				}
				continue
			case errors.Is(err, syscall.ECONNREFUSED):
				// An ICMP port unreachable from dst; the socket stays usable.
				continue
			default:
				s.forget(f)
				return
			}
		}
		s.mu.Lock()
		f.lastUse = time.Now()
		s.mu.Unlock()
		if n == 0 {
			continue
		}
		reply, err := json.Marshal(quicReplyMessage{
			TunnelID: f.tunnelID,
			FlowID:   f.id,
			Protocol: "udp",
			Data:     base64.StdEncoding.EncodeToString(buf[:n]),
		})
		if err != nil {
			s.drop("flow %q: encode reply: %v", f.id, err)
			continue
		}
		if len(reply) > quicMaxReplyMessage {
			s.drop("flow %q: reply of %d bytes does not fit one datagram", f.id, n)
			continue
		}
		if err := s.conn.SendMessage(reply); err != nil {
			if s.conn.Context().Err() != nil {
				return
			}
			s.drop("flow %q: send reply: %v", f.id, err)
		}
	}
}

func (s *quicSession) forget(f *quicFlow) {
	s.mu.Lock()
	defer s.mu.Unlock()
	if s.flows[f.id] == f {
		delete(s.flows, f.id)
	}
}

// forgetIfIdle removes f when nothing crossed it for the idle time-out. The
// check and the client side's use of a flow share the lock, so a flow that
// has just been handed out is never closed under its sender.
func (s *quicSession) forgetIfIdle(f *quicFlow) bool {
	s.mu.Lock()
	defer s.mu.Unlock()
	if time.Since(f.lastUse) < quicFlowIdleTimeout {
		return false
	}
	if s.flows[f.id] == f {
		delete(s.flows, f.id)
	}
	return true
}

func (s *quicSession) closeFlows() {
	s.mu.Lock()
	s.closed = true
	for id, f := range s.flows {
		_ = f.sock.Close()
		delete(s.flows, id)
	}
	s.mu.Unlock()
	s.wg.Wait()
}

// drop logs why a datagram was discarded, at most quicDropLogsPerConn times
// per connection so that a flood of garbage cannot flood the log.
func (s *quicSession) drop(format string, args ...any) {
	s.mu.Lock()
	s.drops++
	n := s.drops
	s.mu.Unlock()
	switch {
	case n < quicDropLogsPerConn:
		s.logf("quic %s: "+format, append([]any{s.peer}, args...)...)
	case n == quicDropLogsPerConn:
		s.logf("quic %s: "+format+" (further drops on this connection are not logged)",
			append([]any{s.peer}, args...)...)
	}
}

func parseQUICClientMessage(payload []byte) (quicClientMessage, error) {
	members, err := decodeExactTextMembers(payload)
	if err != nil {
		return quicClientMessage{}, err
	}
	if p := members["protocol"]; p != "udp" {
		return quicClientMessage{}, fmt.Errorf("protocol %q is not udp", p)
	}
	msg := quicClientMessage{
		tunnelID: members["tunnel_id"],
		auth:     members["auth"],
		flowID:   members["flow_id"],
		dst:      members["dst"],
	}
	switch {
	case msg.tunnelID == "":
		return quicClientMessage{}, errors.New("missing tunnel_id")
	case msg.flowID == "":
		return quicClientMessage{}, errors.New("missing flow_id")
	case msg.dst == "":
		return quicClientMessage{}, errors.New("missing dst")
	}
	msg.data, err = base64.StdEncoding.DecodeString(members["data"])
	if err != nil {
		return quicClientMessage{}, fmt.Errorf("data: %w", err)
	}
	return msg, nil
}

// decodeExactTextMembers decodes a JSON object whose members are strings (null
// counts as empty). Keys are matched exactly, unlike encoding/json's struct
// decoding, which ignores case.
func decodeExactTextMembers(data []byte) (map[string]string, error) {
	var raw map[string]json.RawMessage
	if err := json.Unmarshal(data, &raw); err != nil {
		return nil, fmt.Errorf("not a JSON object: %w", err)
	}
	if raw == nil {
		return nil, errors.New("not a JSON object: null")
	}
	members := make(map[string]string, len(raw))
	for k, v := range raw {
		var s *string
		if err := json.Unmarshal(v, &s); err != nil {
			return nil, fmt.Errorf("member %q is not a string", k)
		}
		if s != nil {
			members[k] = *s
		}
	}
	return members, nil
}

// resolveLoopbackUDP resolves a destination named by a client. The relay
// forwards to this machine only.
func resolveLoopbackUDP(dst string) (*net.UDPAddr, error) {
	raddr, err := net.ResolveUDPAddr("udp", dst)
	if err != nil {
		return nil, fmt.Errorf("resolve dst: %w", err)
	}
	if !raddr.IP.IsLoopback() {
		return nil, fmt.Errorf("destination %s is not a loopback address; refused", raddr)
	}
	return raddr, nil
}
