package main

// The DTLS endpoint of the UDP reverse mode. After the DTLS 1.2 handshake the
// client sends one hello line, a compact JSON object and a line feed:
//
//	{"auth":"…","dst":"host:port","tunnel_id":"…"}
//
// No answer follows the hello. From then on the connection carries a byte
// stream of packets in both directions, each a 2-byte big-endian length
// (1 to 65535) and that many payload bytes, bridged to one UDP socket
// connected to dst.

import (
	"bufio"
	"context"
	"crypto/tls"
	"encoding/binary"
	"errors"
	"flag"
	"fmt"
	"io"
	"net"
	"strconv"
	"strings"
	"sync"
	"sync/atomic"
	"syscall"
	"time"

	"github.com/pion/dtls/v2"
	"github.com/pion/dtls/v2/pkg/protocol"
	"github.com/pion/dtls/v2/pkg/protocol/recordlayer"
	// GOPATH builds find pion/transport (module path .../v2) under its bare path.
	"github.com/pion/transport/packetio"
)

const (
	dtlsHandshakeTimeout = 10 * time.Second
	dtlsHelloTimeout     = 10 * time.Second
	dtlsMaxHelloLine     = 8192
	dtlsMaxPeers         = 256
	dtlsAcceptBacklog    = 64
	// Datagrams queued per peer and not yet read by its DTLS connection.
	dtlsPeerQueueBytes = 4 << 20

	// A connection with no packet in either direction for this long is
	// closed: a client that vanishes sends nothing to say so.
	dtlsIdleTimeout = 10 * time.Minute

	// The largest record this relay writes. The client reads through a
	// 4096-byte buffer and cannot take bigger records; this size also keeps
	// each record in one unfragmented datagram on common paths.
	dtlsMaxRecordPayload = 1200

	// pion reads each datagram into 8192 bytes; a longer one would lose
	// records and with them the packet boundaries of the stream, so a peer
	// that sends one is closed.
	dtlsMaxInboundDatagram = 8192

	// pion delivers one record per Read and fails a Read whose buffer is
	// smaller than the record; records come in datagrams of at most 8192
	// bytes, so this reader always has room.
	dtlsReadBufferSize = 16384
)

// dtlsQueueDrops counts datagrams dropped because a peer's queue was full
// (the admin API shows it: a benchmark places its losses with it).
var dtlsQueueDrops atomic.Int64

// Record faults towards clients, set through the admin API for every DTLS
// connection: dtlsSplitRecords sends each packet's length and payload as
// two records (as some relays do); with dtlsLoseEvery at N > 0 every Nth
// record is not sent, as if lost on the way, and counted in
// dtlsRecordsLost.
var (
	dtlsSplitRecords atomic.Bool
	dtlsLoseEvery    atomic.Int64
	dtlsRecordsSent  atomic.Int64
	dtlsRecordsLost  atomic.Int64
)

// lossyRecords passes each Write (one record) on, or loses it as the
// record faults say.
type lossyRecords struct{ w io.Writer }

func (l lossyRecords) Write(b []byte) (int, error) {
	n := dtlsRecordsSent.Add(1)
	if every := dtlsLoseEvery.Load(); every > 0 && n%every == 0 {
		dtlsRecordsLost.Add(1)
		return len(b), nil
	}
	return l.w.Write(b)
}

var (
	flagDTLSPort = flag.Int("dtls-port", 8444,
		"DTLS port of the UDP reverse mode (0 = ephemeral, negative = off; ephemeral when not given and -port is 0)")
	flagDTLSNoEMS = flag.Bool("dtls-no-ems", false,
		"run DTLS without the extended master secret, to see clients refuse the handshake")
)

func init() {
	extraTransports = append(extraTransports, func(r *Relay, info map[string]any) (io.Closer, error) {
		return startDTLSTransport(r, info, transportPort("dtls-port", *flagDTLSPort), !*flagDTLSNoEMS)
	})
}

// startDTLSTransport runs the DTLS listener for r on port (negative: none)
// and records the port as "dtls_port" in info.
func startDTLSTransport(r *Relay, info map[string]any, port int, requireEMS bool) (io.Closer, error) {
	if port < 0 {
		return nil, nil
	}
	addr, closer, err := startDTLSListener(net.JoinHostPort(r.opts.Host, strconv.Itoa(port)),
		r.Certificates(), requireEMS, r.AuthorizeTunnel, r.logf)
	if err != nil {
		return nil, err
	}
	info["dtls_port"] = addr.(*net.UDPAddr).Port
	ems := "required"
	if !requireEMS {
		ems = "disabled"
	}
	r.logf("dtls: listening on %s (DTLS 1.2, extended master secret %s)", addr, ems)
	return closer, nil
}

// startDTLSListener serves the DTLS transport on addr until the returned
// Closer is closed. With requireEMS false the extended master secret is
// disabled, so that a client which insists on it can be seen to refuse.
func startDTLSListener(addr string, certs []tls.Certificate, requireEMS bool, authorize TunnelAuthorizer,
	logf func(format string, args ...any)) (net.Addr, io.Closer, error) {
	if len(certs) == 0 {
		return nil, nil, errors.New("dtls listener: no certificate")
	}
	if authorize == nil {
		return nil, nil, errors.New("dtls listener: no tunnel authorizer")
	}
	ems := dtls.RequireExtendedMasterSecret
	if !requireEMS {
		ems = dtls.DisableExtendedMasterSecret
	}
	config := &dtls.Config{
		Certificates:         certs,
		ExtendedMasterSecret: ems,
		ClientAuth:           dtls.NoClientCert,
	}
	laddr, err := net.ResolveUDPAddr("udp", addr)
	if err != nil {
		return nil, nil, fmt.Errorf("dtls listen %s: %w", addr, err)
	}
	// Not dtls.Listen: its Accept runs each handshake in turn, so one silent
	// peer would hold up every other client, and its UDP layer cuts longer
	// datagrams short without a word.
	pc, err := net.ListenUDP("udp", laddr)
	if err != nil {
		return nil, nil, fmt.Errorf("dtls listen %s: %w", addr, err)
	}
	_ = pc.SetReadBuffer(udpReadBuffer)
	ln := newUDPPeerListener(pc, dtlsStartsHandshake, logf)
	r := &dtlsRelay{
		ln:        ln,
		config:    config,
		authorize: authorize,
		logf:      logf,
		conns:     make(map[net.Conn]struct{}),
	}
	r.wg.Add(1)
	go r.acceptLoop()
	return ln.Addr(), r, nil
}

// dtlsStartsHandshake admits only datagrams whose first record is a handshake
// record as the start of a new connection.
func dtlsStartsHandshake(packet []byte) bool {
	records, err := recordlayer.UnpackDatagram(packet)
	if err != nil || len(records) == 0 {
		return false
	}
	var h recordlayer.Header
	if err := h.Unmarshal(records[0]); err != nil {
		return false
	}
	return h.ContentType == protocol.ContentTypeHandshake
}

type dtlsRelay struct {
	ln        *udpPeerListener
	config    *dtls.Config
	authorize TunnelAuthorizer
	logf      func(format string, args ...any)

	mu     sync.Mutex
	conns  map[net.Conn]struct{} // raw or DTLS connections being served
	closed bool

	closeOnce sync.Once
	wg        sync.WaitGroup
}

func (r *dtlsRelay) acceptLoop() {
	defer r.wg.Done()
	for {
		raw, err := r.ln.Accept()
		if err != nil {
			return
		}
		if !r.track(raw) {
			_ = raw.Close()
			continue
		}
		r.wg.Add(1)
		go func() {
			defer r.wg.Done()
			defer r.untrack(raw)
			r.serve(raw)
		}()
	}
}

// track registers a connection so that Close can end it; it refuses when the
// relay is closing.
func (r *dtlsRelay) track(c net.Conn) bool {
	r.mu.Lock()
	defer r.mu.Unlock()
	if r.closed {
		return false
	}
	r.conns[c] = struct{}{}
	return true
}

func (r *dtlsRelay) untrack(c net.Conn) {
	r.mu.Lock()
	delete(r.conns, c)
	r.mu.Unlock()
}

// replace swaps the raw connection for its DTLS connection in the tracked
// set; it returns false when the relay closed meanwhile.
func (r *dtlsRelay) replace(raw, conn net.Conn) bool {
	r.mu.Lock()
	defer r.mu.Unlock()
	delete(r.conns, raw)
	if r.closed {
		return false
	}
	r.conns[conn] = struct{}{}
	return true
}

// Close stops accepting, closes every connection and waits for their
// handlers.
func (r *dtlsRelay) Close() error {
	var err error
	r.closeOnce.Do(func() {
		r.mu.Lock()
		r.closed = true
		conns := make([]net.Conn, 0, len(r.conns))
		for c := range r.conns {
			conns = append(conns, c)
		}
		r.mu.Unlock()
		// Connections first, while the socket can still carry their
		// close_notify alerts.
		for _, c := range conns {
			_ = c.Close()
		}
		err = r.ln.Close()
		r.wg.Wait()
	})
	return err
}

func (r *dtlsRelay) serve(raw net.Conn) {
	peer := raw.RemoteAddr().String()
	ctx, cancel := context.WithTimeout(context.Background(), dtlsHandshakeTimeout)
	conn, err := dtls.ServerWithContext(ctx, raw, r.config)
	cancel()
	if err != nil {
		r.logf("dtls %s: handshake failed: %v", peer, err)
		_ = raw.Close()
		return
	}
	if pc, ok := raw.(*udpPeerConn); ok {
		pc.ignoreReadDeadlines()
	}
	if !r.replace(raw, conn) {
		_ = conn.Close()
		return
	}
	defer r.untrack(conn)
	defer conn.Close()

	reader := bufio.NewReaderSize(conn, dtlsReadBufferSize)
	_ = conn.SetReadDeadline(time.Now().Add(dtlsHelloTimeout))
	hello, err := readDTLSHello(reader)
	if err != nil {
		r.logf("dtls %s: bad hello: %v", peer, err)
		return
	}
	_ = conn.SetReadDeadline(time.Time{})
	if !r.authorize(hello.tunnelID, hello.auth) {
		r.logf("dtls %s: refused hello for tunnel %q; closing connection", peer, hello.tunnelID)
		return
	}
	if hello.dst == "" {
		r.logf("dtls %s: hello for tunnel %q has no dst", peer, hello.tunnelID)
		return
	}
	raddr, err := resolveLoopbackUDP(hello.dst)
	if err != nil {
		r.logf("dtls %s: tunnel %q: %v", peer, hello.tunnelID, err)
		return
	}
	sock, err := net.DialUDP("udp", nil, raddr)
	if err != nil {
		r.logf("dtls %s: open socket to %s: %v", peer, hello.dst, err)
		return
	}
	defer sock.Close()
	_ = sock.SetReadBuffer(udpFlowReadBuffer)
	logDrop := func(format string, args ...any) {
		r.logf("dtls %s: "+format, append([]any{peer}, args...)...)
	}
	// Checked again for every packet, so that removing the tunnel ends the
	// connection at the client's next packet.
	admitted := func() bool { return r.authorize(hello.tunnelID, hello.auth) }
	if err := bridgeDTLSAndUDP(conn, reader, sock, dtlsIdleTimeout, admitted, logDrop); err != nil {
		r.logf("dtls %s: tunnel %q to %s ended: %v", peer, hello.tunnelID, hello.dst, err)
	}
}

type dtlsHello struct {
	tunnelID string
	auth     string
	dst      string
}

// readDTLSHello reads the first line that is not blank and decodes it.
func readDTLSHello(r *bufio.Reader) (dtlsHello, error) {
	for {
		line, err := readBoundedLine(r, dtlsMaxHelloLine)
		if err != nil {
			return dtlsHello{}, err
		}
		trimmed := strings.TrimSpace(string(line))
		if trimmed == "" {
			continue
		}
		members, err := decodeExactTextMembers([]byte(trimmed))
		if err != nil {
			return dtlsHello{}, err
		}
		return dtlsHello{tunnelID: members["tunnel_id"], auth: members["auth"], dst: members["dst"]}, nil
	}
}

// readBoundedLine reads up to and including a line feed, failing as soon as
// the line exceeds max bytes.
func readBoundedLine(r *bufio.Reader, max int) ([]byte, error) {
	var line []byte
	for {
		c, err := r.ReadByte()
		switch {
		case err == nil:
		case errors.Is(err, io.EOF) && len(line) > 0:
			return nil, io.ErrUnexpectedEOF
		default:
			return nil, err
		}
		line = append(line, c)
		if c == '\n' {
			return line, nil
		}
		if len(line) > max {
			return nil, fmt.Errorf("hello line longer than %d bytes", max)
		}
	}
}

// bridgeDTLSAndUDP relays packets between the DTLS connection and the
// connected socket until either side ends or nothing has moved for idle. It
// returns the first error that is not an ordinary end. A packet from the
// client ends the bridge when admitted says no; a packet that the socket
// cannot send as one datagram is dropped through logDrop.
func bridgeDTLSAndUDP(conn net.Conn, reader *bufio.Reader, sock *net.UDPConn, idle time.Duration,
	admitted func() bool, logDrop func(format string, args ...any)) error {
	var lastUse sync.Mutex
	last := time.Now()
	touch := func() {
		lastUse.Lock()
		last = time.Now()
		lastUse.Unlock()
	}
	idleFor := func() time.Duration {
		lastUse.Lock()
		defer lastUse.Unlock()
		return time.Since(last)
	}

	results := make(chan error, 2)
	// Client to destination. Its end (the client closing, a broken packet)
	// closes the socket, which ends the other direction.
	go func() {
		results <- forwardPacketsToSocket(reader, sock, touch, admitted, logDrop)
		_ = sock.Close()
	}()
	// Destination to client. Its end closes the DTLS connection, which ends
	// the other direction.
	go func() {
		buf := make([]byte, 2+65535)
		var err error
		for {
			if err = sock.SetReadDeadline(time.Now().Add(idle)); err != nil {
				break
			}
			var n int
			n, err = sock.Read(buf[2:])
			if err != nil {
				var ne net.Error
				if errors.As(err, &ne) && ne.Timeout() {
					if idleFor() < idle {
						continue
					}
					err = fmt.Errorf("idle for %v", idle)
					break
				}
				if errors.Is(err, syscall.ECONNREFUSED) {
					continue
				}
				break
			}
			touch()
			if n == 0 {
				continue
			}
			binary.BigEndian.PutUint16(buf[:2], uint16(n))
			out := lossyRecords{conn}
			if dtlsSplitRecords.Load() {
				if err = writeInRecords(out, buf[:2], 2); err != nil {
					break
				}
				err = writeInRecords(out, buf[2:2+n], dtlsMaxRecordPayload)
			} else {
				err = writeInRecords(out, buf[:2+n], dtlsMaxRecordPayload)
			}
			if err != nil {
				break
			}
		}
		_ = conn.Close()
		results <- err
	}()

	first := <-results
	second := <-results
	for _, err := range []error{first, second} {
		if err != nil && !isOrdinaryDTLSEnd(err) {
			return err
		}
	}
	return nil
}

// forwardPacketsToSocket sends every packet read from r as one datagram on
// sock until r ends, the socket fails or the client is no longer admitted.
func forwardPacketsToSocket(r io.Reader, sock *net.UDPConn, touch func(), admitted func() bool,
	logDrop func(format string, args ...any)) error {
	for {
		payload, err := readFramedUDPPacket(r)
		if err != nil {
			return err
		}
		if !admitted() {
			return errors.New("tunnel no longer admitted (removed, or its token no longer accepted)")
		}
		touch()
		_, err = sock.Write(payload)
		switch {
		case err == nil:
		case errors.Is(err, syscall.EMSGSIZE):
			// The framing allows 65535 bytes, an IPv4 datagram only 65507.
			logDrop("dropped a packet of %d bytes: %v", len(payload), err)
		case errors.Is(err, syscall.ECONNREFUSED):
			// An ICMP port unreachable from dst; the socket stays usable.
		default:
			return err
		}
	}
}

// readFramedUDPPacket reads one length-prefixed packet; a length of 0 is a
// broken stream.
func readFramedUDPPacket(r io.Reader) ([]byte, error) {
	var hdr [2]byte
	if _, err := io.ReadFull(r, hdr[:]); err != nil {
		return nil, err
	}
	n := binary.BigEndian.Uint16(hdr[:])
	if n == 0 {
		return nil, io.ErrUnexpectedEOF
	}
	payload := make([]byte, n)
	if _, err := io.ReadFull(r, payload); err != nil {
		return nil, err
	}
	return payload, nil
}

// writeInRecords writes b in pieces of at most max bytes; pion turns each
// Write into one record.
func writeInRecords(w io.Writer, b []byte, max int) error {
	for len(b) > 0 {
		n := len(b)
		if n > max {
			n = max
		}
		if _, err := w.Write(b[:n]); err != nil {
			return err
		}
		b = b[n:]
	}
	return nil
}

// isOrdinaryDTLSEnd tells the ways a bridge normally ends (either side
// closing, a zero length) from failures worth a log line.
func isOrdinaryDTLSEnd(err error) bool {
	return errors.Is(err, io.EOF) || errors.Is(err, io.ErrUnexpectedEOF) ||
		errors.Is(err, net.ErrClosed) || errors.Is(err, dtls.ErrConnClosed)
}

// udpPeerListener turns one UDP socket into a listener with one connection
// per remote address. A datagram from an unknown address opens a connection
// only when accept admits it.
type udpPeerListener struct {
	pc      *net.UDPConn
	admit   func([]byte) bool
	logf    func(format string, args ...any)
	backlog chan *udpPeerConn
	done    chan struct{}

	mu     sync.Mutex
	peers  map[string]*udpPeerConn
	closed bool

	closeOnce sync.Once
	readDone  chan struct{}
}

func newUDPPeerListener(pc *net.UDPConn, admit func([]byte) bool,
	logf func(format string, args ...any)) *udpPeerListener {
	l := &udpPeerListener{
		pc:       pc,
		admit:    admit,
		logf:     logf,
		backlog:  make(chan *udpPeerConn, dtlsAcceptBacklog),
		done:     make(chan struct{}),
		peers:    make(map[string]*udpPeerConn),
		readDone: make(chan struct{}),
	}
	go l.readLoop()
	return l
}

func (l *udpPeerListener) readLoop() {
	defer close(l.readDone)
	// One byte more than pion takes, to tell a datagram that fits from one
	// that does not.
	buf := make([]byte, 65536)
	for {
		n, addr, err := l.pc.ReadFromUDP(buf)
		if err != nil {
			var ne net.Error
			if errors.As(err, &ne) && ne.Timeout() || errors.Is(err, syscall.ECONNREFUSED) {
				continue
			}
			return
		}
		peer := l.peerFor(addr, buf[:n])
		if peer == nil {
			continue
		}
		if n > dtlsMaxInboundDatagram {
			l.logf("dtls %s: datagram of %d bytes exceeds the %d bytes the DTLS layer reads; closing",
				addr, n, dtlsMaxInboundDatagram)
			_ = peer.Close()
			continue
		}
		// A full queue drops the datagram, as a UDP socket would.
		if _, err := peer.queue.Write(buf[:n]); err != nil {
			dtlsQueueDrops.Add(1)
		}
	}
}

// peerFor returns the connection of addr, opening it for a datagram that
// may start one; nil means the datagram is to be dropped.
func (l *udpPeerListener) peerFor(addr *net.UDPAddr, datagram []byte) *udpPeerConn {
	key := addr.String()
	l.mu.Lock()
	defer l.mu.Unlock()
	if p, ok := l.peers[key]; ok {
		return p
	}
	if l.closed || !l.admit(datagram) {
		return nil
	}
	if len(l.peers) >= dtlsMaxPeers {
		return nil
	}
	queue := packetio.NewBuffer()
	queue.SetLimitSize(dtlsPeerQueueBytes)
	p := &udpPeerConn{l: l, key: key, addr: addr, queue: queue}
	select {
	case l.backlog <- p:
	default:
		return nil
	}
	l.peers[key] = p
	return p
}

// Accept returns the next new peer's connection.
func (l *udpPeerListener) Accept() (net.Conn, error) {
	select {
	case p := <-l.backlog:
		return p, nil
	case <-l.done:
		return nil, net.ErrClosed
	}
}

// Close closes the socket and every peer's connection.
func (l *udpPeerListener) Close() error {
	var err error
	l.closeOnce.Do(func() {
		l.mu.Lock()
		l.closed = true
		peers := make([]*udpPeerConn, 0, len(l.peers))
		for _, p := range l.peers {
			peers = append(peers, p)
		}
		l.mu.Unlock()
		close(l.done)
		err = l.pc.Close()
		<-l.readDone
		for _, p := range peers {
			_ = p.Close()
		}
	})
	return err
}

func (l *udpPeerListener) Addr() net.Addr { return l.pc.LocalAddr() }

func (l *udpPeerListener) forget(p *udpPeerConn) {
	l.mu.Lock()
	if l.peers[p.key] == p {
		delete(l.peers, p.key)
	}
	l.mu.Unlock()
}

// udpPeerConn is the datagram connection with one remote address: reads take
// its queued datagrams whole, writes go out on the shared socket.
type udpPeerConn struct {
	l             *udpPeerListener
	key           string
	addr          *net.UDPAddr
	queue         *packetio.Buffer
	closeOnce     sync.Once
	fixedDeadline atomic.Bool
}

// ignoreReadDeadlines makes later read deadlines no-ops. pion's Close first
// stops its record reader by setting a deadline in the past, and the reader,
// on its way out, closes this connection, racing the close_notify alert that
// Close sends next; the client then never learns that the relay hung up.
// Once the handshake is done, pion sets no deadline for any other purpose,
// and the reader ends when this connection is closed.
func (p *udpPeerConn) ignoreReadDeadlines() { p.fixedDeadline.Store(true) }

func (p *udpPeerConn) Read(b []byte) (int, error) { return p.queue.Read(b) }

func (p *udpPeerConn) Write(b []byte) (int, error) {
	select {
	case <-p.l.done:
		return 0, net.ErrClosed
	default:
	}
	return p.l.pc.WriteToUDP(b, p.addr)
}

func (p *udpPeerConn) Close() error {
	p.closeOnce.Do(func() {
		p.l.forget(p)
		_ = p.queue.Close()
	})
	return nil
}

func (p *udpPeerConn) LocalAddr() net.Addr                { return p.l.pc.LocalAddr() }
func (p *udpPeerConn) RemoteAddr() net.Addr               { return p.addr }
func (p *udpPeerConn) SetDeadline(t time.Time) error      { return p.SetReadDeadline(t) }
func (p *udpPeerConn) SetWriteDeadline(_ time.Time) error { return nil }

func (p *udpPeerConn) SetReadDeadline(t time.Time) error {
	if p.fixedDeadline.Load() {
		return nil
	}
	return p.queue.SetReadDeadline(t)
}
