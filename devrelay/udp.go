package main

import (
	"bufio"
	"crypto/cipher"
	"crypto/rand"
	"crypto/sha256"
	"encoding/binary"
	"errors"
	"fmt"
	"io"
	"net"
	"sync"
	"syscall"
	"time"

	"golang.org/x/crypto/chacha20poly1305"
)

// udpReadBuffer is the receive buffer the relay asks for on its shared UDP
// sockets (a tunnel's public port, the DTLS listener): the default holds a
// few milliseconds of a busy flow, and a datagram the relay's own socket
// drops would be counted against the tunnel.
const udpReadBuffer = 4 << 20

// udpFlowReadBuffer is the receive buffer of a socket towards one tunnel's
// local service (reverse mode over a stream, QUIC or DTLS): sized for
// bursts, as the client sizes its own. Answers wait there only while the
// relay falls behind, and at 4 MiB that was up to 90 ms of them: worse for
// UDP than a drop.
const udpFlowReadBuffer = 1 << 20

// UDP datagrams travel on streams as packets: a two-byte big-endian length
// (1 to 65535) and the payload.

func writeUDPPacket(w io.Writer, payload []byte) error {
	if len(payload) == 0 || len(payload) > 65535 {
		return fmt.Errorf("datagram of %d bytes cannot be framed", len(payload))
	}
	var hdr [2]byte
	binary.BigEndian.PutUint16(hdr[:], uint16(len(payload)))
	// Encrypted, the length and the payload are two records, as the record
	// format has it. In the clear, where frame borders carry no meaning, one
	// write and so one frame, as the client sends them: two cost the client
	// a wake-up more per datagram.
	if _, sealed := w.(*recordWriter); !sealed {
		_, err := w.Write(append(hdr[:], payload...))
		return err
	}
	if _, err := w.Write(hdr[:]); err != nil {
		return err
	}
	_, err := w.Write(payload)
	return err
}

func readUDPPacket(r io.Reader) ([]byte, error) {
	var hdr [2]byte
	if _, err := io.ReadFull(r, hdr[:]); err != nil {
		return nil, err
	}
	n := binary.BigEndian.Uint16(hdr[:])
	if n == 0 {
		return nil, errors.New("packet length 0")
	}
	buf := make([]byte, n)
	if _, err := io.ReadFull(r, buf); err != nil {
		return nil, err
	}
	return buf, nil
}

// Test hooks (admin API, off until armed): a fault spoils the next packet,
// or the next preface, that the relay writes on one of the tunnel's UDP
// streams, so that tests can watch the client end that stream.
const (
	udpFaultZero     = "zero"     // a packet of length 0 (in a record on an encrypted stream)
	udpFaultTamper   = "tamper"   // encrypted streams: a record with one bit of its sealed data flipped
	udpFaultOversize = "oversize" // encrypted streams: a record header announcing 65,552 sealed bytes
	udpFaultPreface  = "preface"  // expose-local: the next new flow's preface is not JSON
)

// clientRecordLimit is the most sealed data a client accepts in one record:
// the largest packet payload plus the tag.
const clientRecordLimit = 65535 + 16

func validUDPFault(kind string) bool {
	switch kind {
	case udpFaultZero, udpFaultTamper, udpFaultOversize, udpFaultPreface:
		return true
	}
	return false
}

func (t *tunnelState) armUDPFault(kind string) {
	t.mu.Lock()
	t.udpFault = kind
	t.mu.Unlock()
}

// takeUDPFault disarms and returns the armed fault when it is one of kinds;
// otherwise it returns "" and leaves the fault armed.
func (t *tunnelState) takeUDPFault(kinds ...string) string {
	t.mu.Lock()
	defer t.mu.Unlock()
	for _, k := range kinds {
		if t.udpFault == k {
			t.udpFault = ""
			return k
		}
	}
	return ""
}

// writeFaultyPacket writes what the fault kind stands for instead of a
// packet: on raw, sealed with aead when the stream is encrypted.
func writeFaultyPacket(kind string, raw io.Writer, aead cipher.AEAD) error {
	switch kind {
	case udpFaultZero:
		var zero [2]byte
		if aead != nil {
			_, err := (&recordWriter{w: raw, aead: aead}).Write(zero[:])
			return err
		}
		_, err := raw.Write(zero[:])
		return err
	case udpFaultTamper:
		_, err := (&recordWriter{w: raw, aead: aead, tamper: true}).Write([]byte{0, 1})
		return err
	case udpFaultOversize:
		hdr := make([]byte, recordHeaderSize)
		binary.BigEndian.PutUint32(hdr[:4], clientRecordLimit+1)
		if _, err := rand.Read(hdr[4:]); err != nil {
			return err
		}
		_, err := raw.Write(hdr)
		return err
	}
	return fmt.Errorf("unknown udp fault %q", kind)
}

// udpFlow is one remote UDP sender on a tunnel's public UDP port, carried on
// one stream (expose-local mode).
type udpFlow struct {
	t      *tunnelState
	pc     *net.UDPConn
	remote *net.UDPAddr
	key    string
	queue  chan []byte
	done   chan struct{}
	once   sync.Once
	mu     sync.Mutex
	st     *muxStream
}

func (f *udpFlow) close() {
	f.once.Do(func() {
		close(f.done)
		f.mu.Lock()
		st := f.st
		f.mu.Unlock()
		if st != nil {
			st.Close()
		}
		f.t.mu.Lock()
		if f.t.udpFlows[f.key] == f {
			delete(f.t.udpFlows, f.key)
		}
		f.t.mu.Unlock()
	})
}

func (t *tunnelState) serveUDPPublic(pc *net.UDPConn) {
	buf := make([]byte, 65535)
	for {
		n, addr, err := pc.ReadFromUDP(buf)
		if err != nil {
			if errors.Is(err, net.ErrClosed) {
				return
			}
			continue
		}
		if n == 0 {
			continue // an empty datagram cannot be framed
		}
		t.touch(int64(n))
		key := addr.String()
		t.mu.Lock()
		f := t.udpFlows[key]
		if f == nil && !t.removed {
			f = &udpFlow{t: t, pc: pc, remote: addr, key: key, queue: make(chan []byte, 256), done: make(chan struct{})}
			t.udpFlows[key] = f
			go f.run()
		}
		t.mu.Unlock()
		if f == nil {
			continue
		}
		select {
		case f.queue <- append([]byte(nil), buf[:n]...):
		default: // the flow is backed up; UDP may drop
			t.udpDrops.Add(1)
		}
	}
}

func (f *udpFlow) run() {
	defer f.close()
	t, r := f.t, f.t.relay
	id := t.id()
	s := t.liveSession(r.opts.SessionWait)
	if s == nil {
		r.logf("tunnel %s: no data-plane session; udp flow from %s dropped", id, f.remote)
		return
	}
	st, err := s.mux.OpenStream()
	if err != nil {
		r.logf("tunnel %s: open udp stream: %v", id, err)
		return
	}
	f.mu.Lock()
	f.st = st
	f.mu.Unlock()
	select {
	case <-f.done: // closed while opening
		st.Close()
		return
	default:
	}
	t.mu.Lock()
	preface := encodePreface(map[string]string{"dst": t.rec.TargetAddr, "proto": "udp", "tunnel_id": id})
	t.mu.Unlock()
	if t.takeUDPFault(udpFaultPreface) != "" {
		r.logf("tunnel %s: udp stream %d: sending a garbage preface (admin fault)", id, st.ID())
		preface = []byte("this is not a preface\n")
	}
	if _, err := st.Write(preface); err != nil {
		r.logf("tunnel %s: udp stream %d: write preface: %v", id, st.ID(), err)
		return
	}
	go func() { // client -> remote sender
		defer f.close()
		for {
			payload, err := readUDPPacket(st)
			if err != nil {
				if !errors.Is(err, io.EOF) && !errors.Is(err, io.ErrClosedPipe) {
					r.logf("tunnel %s: udp stream %d: %v", id, st.ID(), err)
				}
				return
			}
			t.touch(int64(len(payload)))
			if _, err := f.pc.WriteToUDP(payload, f.remote); err != nil {
				return
			}
		}
	}()
	idle := time.NewTimer(r.opts.UDPIdle)
	defer idle.Stop()
	for {
		select {
		case <-f.done:
			return
		case <-idle.C:
			r.logf("tunnel %s: udp flow from %s idle; closed", id, f.remote)
			return
		case pkt := <-f.queue:
			if !idle.Stop() {
				<-idle.C
			}
			idle.Reset(r.opts.UDPIdle)
			if kind := t.takeUDPFault(udpFaultZero); kind != "" {
				r.logf("tunnel %s: udp stream %d: writing a %s fault (admin)", id, st.ID(), kind)
				if err := writeFaultyPacket(kind, st, nil); err != nil {
					return
				}
				continue
			}
			if err := writeUDPPacket(st, pkt); err != nil {
				return
			}
		}
	}
}

// serveReverseUDP serves a stream the client opened in reverse mode: packets
// from the client go to dst, answers from dst come back as packets. With a
// PSK every length and every payload travels as an encrypted record.
func (r *Relay) serveReverseUDP(s *dpSession, st *muxStream, br *bufio.Reader, dst string) {
	defer st.Close()
	t := s.tunnel
	id := t.id()
	raddr, err := net.ResolveUDPAddr("udp", dst)
	if err != nil {
		r.logf("tunnel %s: reverse udp: resolve %q: %v", id, dst, err)
		return
	}
	// The relay forwards to this machine only.
	if !raddr.IP.IsLoopback() {
		r.logf("tunnel %s: reverse udp: destination %s is not a loopback address; refused", id, raddr)
		return
	}
	conn, err := net.DialUDP("udp", nil, raddr)
	if err != nil {
		r.logf("tunnel %s: reverse udp: %v", id, err)
		return
	}
	defer conn.Close()
	_ = conn.SetReadBuffer(udpFlowReadBuffer)
	t.reverseFlows.Add(1)
	defer t.reverseFlows.Add(-1)

	var in io.Reader = br
	var out io.Writer = st
	var aead cipher.AEAD
	faults := []string{udpFaultZero}
	if r.opts.PSK != "" {
		aead, err = newStreamAEAD(r.opts.PSK, id)
		if err != nil {
			r.logf("tunnel %s: reverse udp: %v", id, err)
			return
		}
		in = &recordReader{r: br, aead: aead}
		out = &recordWriter{w: st, aead: aead}
		faults = append(faults, udpFaultTamper, udpFaultOversize)
	}
	r.logf("tunnel %s: reverse udp stream %d to %s (encrypted: %v)", id, st.ID(), raddr, r.opts.PSK != "")

	go func() { // client -> dst; its end closes the socket, ending the other side
		defer conn.Close()
		for {
			payload, err := readUDPPacket(in)
			if err != nil {
				if !errors.Is(err, io.EOF) && !errors.Is(err, io.ErrClosedPipe) {
					r.logf("tunnel %s: reverse udp stream %d: %v", id, st.ID(), err)
				}
				return
			}
			t.touch(int64(len(payload)))
			if _, err := conn.Write(payload); err != nil && !errors.Is(err, syscall.ECONNREFUSED) {
				return
			}
		}
	}()
	buf := make([]byte, 65535)
	for {
		n, err := conn.Read(buf)
		if err != nil {
			if errors.Is(err, syscall.ECONNREFUSED) {
				continue // nothing listens at dst (yet); keep the stream
			}
			return
		}
		if n == 0 {
			continue
		}
		t.touch(int64(n))
		if kind := t.takeUDPFault(faults...); kind != "" {
			r.logf("tunnel %s: reverse udp stream %d: writing a %s fault (admin)", id, st.ID(), kind)
			if err := writeFaultyPacket(kind, st, aead); err != nil {
				return
			}
			continue
		}
		if err := writeUDPPacket(out, buf[:n]); err != nil {
			return
		}
	}
}

// Stream encryption: records of a 4-byte big-endian length, a 24-byte nonce
// and XChaCha20-Poly1305 sealed data, keyed with SHA-256(PSK || tunnel id).

const (
	recordHeaderSize = 4 + chacha20poly1305.NonceSizeX
	maxRecordSealed  = 65535 + 16 + 1024 // one packet or length field, with room
)

func newStreamAEAD(psk, tunnelID string) (cipher.AEAD, error) {
	key := sha256.Sum256([]byte(psk + tunnelID))
	return chacha20poly1305.NewX(key[:])
}

// recordWriter seals each Write into one record. Its nonces are random: the
// client numbers its own records 0, 1, 2 under the same key, so a counter here
// would repeat the client's nonces.
type recordWriter struct {
	w      io.Writer
	aead   cipher.AEAD
	tamper bool // test hook: flip one bit of the sealed data
}

func (rw *recordWriter) Write(p []byte) (int, error) {
	rec := make([]byte, recordHeaderSize, recordHeaderSize+len(p)+rw.aead.Overhead())
	nonce := rec[4:recordHeaderSize]
	if _, err := rand.Read(nonce); err != nil {
		return 0, err
	}
	rec = rw.aead.Seal(rec, nonce, p, nil)
	if rw.tamper {
		rec[len(rec)-1] ^= 0x01
	}
	binary.BigEndian.PutUint32(rec[:4], uint32(len(rec)-recordHeaderSize))
	if _, err := rw.w.Write(rec); err != nil {
		return 0, err
	}
	return len(p), nil
}

// recordReader opens records and serves their plaintext as a byte stream.
type recordReader struct {
	r       io.Reader
	aead    cipher.AEAD
	pending []byte
}

func (rr *recordReader) Read(p []byte) (int, error) {
	for len(rr.pending) == 0 {
		var hdr [recordHeaderSize]byte
		if _, err := io.ReadFull(rr.r, hdr[:]); err != nil {
			return 0, err
		}
		n := binary.BigEndian.Uint32(hdr[:4])
		if n < uint32(rr.aead.Overhead()) || n > maxRecordSealed {
			return 0, fmt.Errorf("encrypted record of %d bytes refused", n)
		}
		sealed := make([]byte, n)
		if _, err := io.ReadFull(rr.r, sealed); err != nil {
			return 0, err
		}
		plain, err := rr.aead.Open(sealed[:0], hdr[4:], sealed, nil)
		if err != nil {
			return 0, fmt.Errorf("encrypted record: %w", err)
		}
		rr.pending = plain
	}
	n := copy(p, rr.pending)
	rr.pending = rr.pending[n:]
	return n, nil
}
