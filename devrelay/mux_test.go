package main

import (
	"bytes"
	"crypto/rand"
	"encoding/binary"
	"errors"
	"fmt"
	"io"
	"net"
	"sync"
	"testing"
	"time"

	"github.com/xtaci/smux"
)

// tcpPair returns the two ends of a loopback TCP connection.
func tcpPair(t *testing.T) (net.Conn, net.Conn) {
	t.Helper()
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		t.Fatal(err)
	}
	defer ln.Close()
	accepted := make(chan net.Conn, 1)
	go func() {
		c, err := ln.Accept()
		if err != nil {
			accepted <- nil
			return
		}
		accepted <- c
	}()
	a, err := net.Dial("tcp", ln.Addr().String())
	if err != nil {
		t.Fatal(err)
	}
	b := <-accepted
	if b == nil {
		t.Fatal("accept failed")
	}
	t.Cleanup(func() { a.Close(); b.Close() })
	return a, b
}

func smuxClientConfig() *smux.Config {
	c := smux.DefaultConfig()
	c.Version = 1
	c.MaxFrameSize = 32768
	return c
}

// relayWithSmuxClient starts our server end and an xtaci/smux client end on
// one loopback connection.
func relayWithSmuxClient(t *testing.T) (*muxSession, *smux.Session) {
	t.Helper()
	a, b := tcpPair(t)
	srv, err := newMuxSession(b, defaultMuxConfig(), false)
	if err != nil {
		t.Fatal(err)
	}
	cli, err := smux.Client(a, smuxClientConfig())
	if err != nil {
		t.Fatal(err)
	}
	t.Cleanup(func() { srv.Close(); cli.Close() })
	return srv, cli
}

func randomBytes(t *testing.T, n int) []byte {
	t.Helper()
	b := make([]byte, n)
	if _, err := rand.Read(b); err != nil {
		t.Fatal(err)
	}
	return b
}

func withDeadline(t *testing.T, d time.Duration, what string, f func() error) {
	t.Helper()
	done := make(chan error, 1)
	go func() { done <- f() }()
	select {
	case err := <-done:
		if err != nil {
			t.Fatalf("%s: %v", what, err)
		}
	case <-time.After(d):
		t.Fatalf("%s: no result within %v", what, d)
	}
}

func waitFor(t *testing.T, d time.Duration, what string, cond func() bool) {
	t.Helper()
	deadline := time.Now().Add(d)
	for !cond() {
		if time.Now().After(deadline) {
			t.Fatalf("%s: not reached within %v", what, d)
		}
		time.Sleep(10 * time.Millisecond)
	}
}

// The client opens a stream (odd id from 3) and sends a request; the relay
// answers and half-closes; the client reads to the end and closes, which the
// relay sees as end of stream. Both ends then forget the stream.
func TestInteropSmuxClientOpensStream(t *testing.T) {
	srv, cli := relayWithSmuxClient(t)
	request := randomBytes(t, 100000)
	answer := randomBytes(t, 70000)

	serverDone := make(chan error, 1)
	go func() {
		serverDone <- func() error {
			st, err := srv.AcceptStream()
			if err != nil {
				return err
			}
			if st.ID() != 3 {
				return fmt.Errorf("first client stream id %d, want 3", st.ID())
			}
			got := make([]byte, len(request))
			if _, err := io.ReadFull(st, got); err != nil {
				return err
			}
			if !bytes.Equal(got, request) {
				return errors.New("relay did not read the request intact")
			}
			if _, err := st.Write(answer); err != nil {
				return err
			}
			if err := st.CloseWrite(); err != nil {
				return err
			}
			if rest, err := io.ReadAll(st); err != nil || len(rest) != 0 {
				return fmt.Errorf("after the client's FIN: %d bytes, %v", len(rest), err)
			}
			return nil
		}()
	}()

	withDeadline(t, 10*time.Second, "client side", func() error {
		cs, err := cli.OpenStream()
		if err != nil {
			return err
		}
		if _, err := cs.Write(request); err != nil {
			return err
		}
		got, err := io.ReadAll(cs)
		if err != nil {
			return err
		}
		if !bytes.Equal(got, answer) {
			return fmt.Errorf("client read %d bytes, not the answer", len(got))
		}
		return cs.Close()
	})
	withDeadline(t, 10*time.Second, "relay side", func() error { return <-serverDone })
	waitFor(t, 5*time.Second, "relay forgets the finished stream", func() bool { return srv.NumStreams() == 0 })
}

// The relay opens a stream (even id from 2), sends data and half-closes; the
// client reads to the end, answers and closes; the relay still reads the answer
// after its own FIN.
func TestInteropRelayOpensStreamAndHalfCloses(t *testing.T) {
	srv, cli := relayWithSmuxClient(t)
	data := randomBytes(t, 200000)
	answer := randomBytes(t, 5000)

	clientDone := make(chan error, 1)
	go func() {
		clientDone <- func() error {
			cs, err := cli.AcceptStream()
			if err != nil {
				return err
			}
			if cs.ID() != 2 {
				return fmt.Errorf("first relay stream id %d, want 2", cs.ID())
			}
			got, err := io.ReadAll(cs)
			if err != nil {
				return err
			}
			if !bytes.Equal(got, data) {
				return fmt.Errorf("client read %d bytes, not the data", len(got))
			}
			if _, err := cs.Write(answer); err != nil {
				return err
			}
			return cs.Close()
		}()
	}()

	withDeadline(t, 10*time.Second, "relay side", func() error {
		st, err := srv.OpenStream()
		if err != nil {
			return err
		}
		if _, err := st.Write(data); err != nil {
			return err
		}
		if err := st.CloseWrite(); err != nil {
			return err
		}
		if _, err := st.Write([]byte("x")); !errors.Is(err, io.ErrClosedPipe) {
			return fmt.Errorf("write after CloseWrite: %v, want closed pipe", err)
		}
		got, err := io.ReadAll(st)
		if err != nil {
			return err
		}
		if !bytes.Equal(got, answer) {
			return fmt.Errorf("relay read %q after its FIN", got)
		}
		if err := st.Close(); !errors.Is(err, io.ErrClosedPipe) {
			return fmt.Errorf("close of a finished stream: %v, want closed pipe", err)
		}
		return nil
	})
	withDeadline(t, 10*time.Second, "client side", func() error { return <-clientDone })
	if n := srv.NumStreams(); n != 0 {
		t.Fatalf("relay still holds %d streams", n)
	}
}

// Many streams in both directions at once, each echoed by the other side.
func TestInteropConcurrentStreamsBothWays(t *testing.T) {
	srv, cli := relayWithSmuxClient(t)
	const perSide = 16

	echo := func(rw io.ReadWriter, n int) error {
		buf := make([]byte, n)
		if _, err := io.ReadFull(rw, buf); err != nil {
			return err
		}
		// A closed pipe here is the peer's close racing the end of our last
		// write (smux lets either win); its round trip checks the bytes.
		if _, err := rw.Write(buf); err != nil && !errors.Is(err, io.ErrClosedPipe) {
			return err
		}
		return nil
	}
	var wg sync.WaitGroup
	errs := make(chan error, 4*perSide)
	size := func(i int) int { return 1000 + i*7919 }

	// Echo servers on both ends.
	wg.Add(2)
	go func() {
		defer wg.Done()
		for i := 0; i < perSide; i++ {
			st, err := srv.AcceptStream()
			if err != nil {
				errs <- err
				return
			}
			wg.Add(1)
			go func(st *muxStream) {
				defer wg.Done()
				var hdr [4]byte
				if _, err := io.ReadFull(st, hdr[:]); err != nil {
					errs <- err
					return
				}
				if err := echo(st, int(binary.BigEndian.Uint32(hdr[:]))); err != nil {
					errs <- err
				}
				st.CloseWrite()
			}(st)
		}
	}()
	go func() {
		defer wg.Done()
		for i := 0; i < perSide; i++ {
			cs, err := cli.AcceptStream()
			if err != nil {
				errs <- err
				return
			}
			wg.Add(1)
			go func(cs *smux.Stream) {
				defer wg.Done()
				var hdr [4]byte
				if _, err := io.ReadFull(cs, hdr[:]); err != nil {
					errs <- err
					return
				}
				if err := echo(cs, int(binary.BigEndian.Uint32(hdr[:]))); err != nil {
					errs <- err
				}
			}(cs)
		}
	}()

	roundTrip := func(rw io.ReadWriter, n int) error {
		payload := randomBytes(t, n)
		var hdr [4]byte
		binary.BigEndian.PutUint32(hdr[:], uint32(n))
		if _, err := rw.Write(append(hdr[:], payload...)); err != nil {
			return err
		}
		got := make([]byte, n)
		if _, err := io.ReadFull(rw, got); err != nil {
			return err
		}
		if !bytes.Equal(got, payload) {
			return errors.New("echo differs")
		}
		return nil
	}
	for i := 0; i < perSide; i++ {
		wg.Add(2)
		go func(i int) {
			defer wg.Done()
			cs, err := cli.OpenStream()
			if err == nil {
				err = roundTrip(cs, size(i))
				cs.Close()
			}
			if err != nil {
				errs <- fmt.Errorf("client stream %d: %w", i, err)
			}
		}(i)
		go func(i int) {
			defer wg.Done()
			st, err := srv.OpenStream()
			if err == nil {
				err = roundTrip(st, size(i))
				st.Close()
			}
			if err != nil {
				errs <- fmt.Errorf("relay stream %d: %w", i, err)
			}
		}(i)
	}
	withDeadline(t, 20*time.Second, "all streams", func() error { wg.Wait(); return nil })
	close(errs)
	for err := range errs {
		t.Error(err)
	}
}

// slowWriter takes a few bytes per call, so frames queue behind it while
// other streams keep receiving (and recycling payload buffers).
type slowWriter struct{ buf bytes.Buffer }

func (w *slowWriter) Write(p []byte) (int, error) {
	time.Sleep(100 * time.Microsecond)
	return w.buf.Write(p)
}

// slowBuffersWriter takes several payloads per call, as a public TCP
// connection does, and keeps them only after a pause.
type slowBuffersWriter struct {
	slowWriter
	calls, most int
}

func (w *slowBuffersWriter) WriteBuffers(bufs net.Buffers) (int64, error) {
	w.calls++
	if len(bufs) > w.most {
		w.most = len(bufs)
	}
	held := append([][]byte(nil), bufs...)
	time.Sleep(300 * time.Microsecond)
	var n int64
	for _, b := range held {
		m, _ := w.buf.Write(b)
		n += int64(m)
	}
	return n, nil
}

// Streams copied out with WriteTo, to writers of one buffer or of several
// at once, some after a partial Read that leaves the tail of a pooled
// payload queued, get their bytes intact while several streams' frames of
// every size (below and above the pooled size) arrive at once, and the
// whole receive budget comes back.
func TestCopyOutWithRecycledPayloads(t *testing.T) {
	srv, cli := relayWithSmuxClient(t)
	const streams = 4
	payloads := make([][]byte, streams)
	for i := range payloads {
		payloads[i] = randomBytes(t, 600000+i*12345)
	}
	var wg sync.WaitGroup
	errs := make(chan error, 2*streams)
	for i := 0; i < streams; i++ {
		// Opened in order, so stream i has id 3+2i.
		cs, err := cli.OpenStream()
		if err != nil {
			t.Fatal(err)
		}
		wg.Add(1)
		go func(cs *smux.Stream, p []byte) {
			defer wg.Done()
			// Writes of 1 byte to 40 KiB: frames below and above the pooled size.
			for off, step := 0, 1; off < len(p); step = step*3%40961 + 1 {
				end := off + step
				if end > len(p) {
					end = len(p)
				}
				if _, err := cs.Write(p[off:end]); err != nil {
					errs <- err
					return
				}
				off = end
			}
			cs.Close()
		}(cs, payloads[i])
	}
	got := make([]*slowWriter, streams)
	batched := make([]*slowBuffersWriter, streams)
	for i := 0; i < streams; i++ {
		st, err := srv.AcceptStream()
		if err != nil {
			t.Fatal(err)
		}
		wg.Add(1)
		go func(st *muxStream) {
			defer wg.Done()
			bw := &slowBuffersWriter{}
			w := &bw.slowWriter
			idx := int(st.ID()-3) / 2
			if idx%2 == 1 {
				head := make([]byte, 1000)
				n, err := st.Read(head)
				if err != nil {
					errs <- err
					return
				}
				w.buf.Write(head[:n])
			}
			var err error
			if idx/2 == 1 {
				_, err = st.WriteTo(bw)
				batched[idx] = bw
			} else {
				_, err = st.WriteTo(w)
			}
			if err != nil {
				errs <- err
			}
			got[idx] = w
		}(st)
	}
	withDeadline(t, 30*time.Second, "copy out", func() error { wg.Wait(); return nil })
	close(errs)
	for err := range errs {
		t.Fatal(err)
	}
	for i, w := range got {
		if !bytes.Equal(w.buf.Bytes(), payloads[i]) {
			t.Errorf("stream %d: %d bytes differ from the %d sent", i, w.buf.Len(), len(payloads[i]))
		}
		if bw := batched[i]; bw != nil && bw.most < 2 {
			t.Errorf("stream %d: %d calls, never more than one payload per call", i, bw.calls)
		}
	}
	waitFor(t, 5*time.Second, "budget back", func() bool {
		srv.budgetMu.Lock()
		defer srv.budgetMu.Unlock()
		return srv.budget == srv.cfg.MaxReceiveBuffer
	})
}

// rawPeer reads the frames our session writes on a plain connection.
func readFrame(t *testing.T, r io.Reader) (ver, cmd byte, sid uint32, payload []byte) {
	t.Helper()
	var hdr [8]byte
	if _, err := io.ReadFull(r, hdr[:]); err != nil {
		t.Fatalf("read frame header: %v", err)
	}
	payload = make([]byte, binary.LittleEndian.Uint16(hdr[2:4]))
	if _, err := io.ReadFull(r, payload); err != nil {
		t.Fatalf("read frame payload: %v", err)
	}
	return hdr[0], hdr[1], binary.LittleEndian.Uint32(hdr[4:8]), payload
}

func frameBytes(ver, cmd byte, sid uint32, payload []byte) []byte {
	b := make([]byte, 8+len(payload))
	b[0], b[1] = ver, cmd
	binary.LittleEndian.PutUint16(b[2:4], uint16(len(payload)))
	binary.LittleEndian.PutUint32(b[4:8], sid)
	copy(b[8:], payload)
	return b
}

func TestLargeWriteIsCutIntoFrames(t *testing.T) {
	a, b := tcpPair(t)
	cfg := defaultMuxConfig()
	cfg.KeepAliveInterval = 0
	srv, err := newMuxSession(b, cfg, false)
	if err != nil {
		t.Fatal(err)
	}
	defer srv.Close()
	go func() {
		st, err := srv.OpenStream()
		if err == nil {
			st.Write(make([]byte, 70000))
			st.CloseWrite()
		}
	}()
	a.SetReadDeadline(time.Now().Add(5 * time.Second))
	want := []struct {
		cmd byte
		n   int
	}{{cmdSYN, 0}, {cmdPSH, 32768}, {cmdPSH, 32768}, {cmdPSH, 4464}, {cmdFIN, 0}}
	for i, w := range want {
		ver, cmd, sid, payload := readFrame(t, a)
		if ver != 1 || cmd != w.cmd || sid != 2 || len(payload) != w.n {
			t.Fatalf("frame %d: ver %d cmd %d sid %d len %d; want cmd %d len %d on stream 2",
				i, ver, cmd, sid, len(payload), w.cmd, w.n)
		}
	}
}

// Frames that break version 1 end receiving with "invalid protocol".
func TestProtocolErrors(t *testing.T) {
	cases := []struct {
		name  string
		frame []byte
	}{
		{"version 2", frameBytes(2, cmdNOP, 0, nil)},
		{"window update", frameBytes(1, cmdUPD, 3, make([]byte, 8))},
		{"unknown command", frameBytes(1, 9, 3, nil)},
		{"SYN with payload", frameBytes(1, cmdSYN, 3, []byte{1})},
		{"FIN with payload", frameBytes(1, cmdFIN, 3, []byte{1})},
		{"NOP with payload", frameBytes(1, cmdNOP, 0, []byte{1})},
	}
	for _, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			a, b := tcpPair(t)
			srv, err := newMuxSession(b, defaultMuxConfig(), false)
			if err != nil {
				t.Fatal(err)
			}
			defer srv.Close()
			// A valid stream before the bad frame is still accepted.
			if _, err := a.Write(append(frameBytes(1, cmdSYN, 3, nil), c.frame...)); err != nil {
				t.Fatal(err)
			}
			withDeadline(t, 5*time.Second, "accept", func() error {
				if _, err := srv.AcceptStream(); err != nil {
					return fmt.Errorf("stream before the bad frame: %v", err)
				}
				_, err := srv.AcceptStream()
				if !errors.Is(err, errInvalidProtocol) {
					return fmt.Errorf("accept after bad frame: %v, want invalid protocol", err)
				}
				return nil
			})
		})
	}
}

// Frames split across writes and several frames in one write are parsed alike;
// PSH and FIN for unknown streams are ignored; data before FIN is delivered.
func TestParsingAcrossWriteBorders(t *testing.T) {
	a, b := tcpPair(t)
	srv, err := newMuxSession(b, defaultMuxConfig(), false)
	if err != nil {
		t.Fatal(err)
	}
	defer srv.Close()
	var wire []byte
	wire = append(wire, frameBytes(1, cmdPSH, 99, []byte("nobody"))...)
	wire = append(wire, frameBytes(1, cmdFIN, 99, nil)...)
	wire = append(wire, frameBytes(1, cmdSYN, 5, nil)...)
	wire = append(wire, frameBytes(1, cmdPSH, 5, []byte("hello "))...)
	wire = append(wire, frameBytes(1, cmdNOP, 0, nil)...)
	wire = append(wire, frameBytes(1, cmdPSH, 5, []byte("world"))...)
	wire = append(wire, frameBytes(1, cmdFIN, 5, nil)...)
	go func() {
		for i := 0; i < len(wire); i += 5 { // 5-byte pieces cut every header
			end := i + 5
			if end > len(wire) {
				end = len(wire)
			}
			a.Write(wire[i:end])
			time.Sleep(time.Millisecond)
		}
	}()
	withDeadline(t, 5*time.Second, "read", func() error {
		st, err := srv.AcceptStream()
		if err != nil {
			return err
		}
		got, err := io.ReadAll(st)
		if err != nil {
			return err
		}
		if string(got) != "hello world" {
			return fmt.Errorf("read %q", got)
		}
		return nil
	})
}

func TestKeepaliveSendsNOPAndClosesSilentSession(t *testing.T) {
	a, b := tcpPair(t)
	cfg := defaultMuxConfig()
	cfg.KeepAliveInterval = 20 * time.Millisecond
	cfg.KeepAliveTimeout = 60 * time.Millisecond
	srv, err := newMuxSession(b, cfg, false)
	if err != nil {
		t.Fatal(err)
	}
	defer srv.Close()
	a.SetReadDeadline(time.Now().Add(5 * time.Second))
	var hdr [8]byte
	if _, err := io.ReadFull(a, hdr[:]); err != nil {
		t.Fatal(err)
	}
	if !bytes.Equal(hdr[:], []byte{1, 3, 0, 0, 0, 0, 0, 0}) {
		t.Fatalf("keepalive frame % x", hdr)
	}
	// The peer never sends anything: the session closes itself.
	select {
	case <-srv.Done():
	case <-time.After(5 * time.Second):
		t.Fatal("silent session was not closed by the keepalive")
	}
}

func TestSessionCloseEndsStreams(t *testing.T) {
	srv, cli := relayWithSmuxClient(t)
	st, err := srv.OpenStream()
	if err != nil {
		t.Fatal(err)
	}
	if _, err := cli.AcceptStream(); err != nil {
		t.Fatal(err)
	}
	readDone := make(chan error, 1)
	go func() { _, err := st.Read(make([]byte, 10)); readDone <- err }()
	srv.Close()
	withDeadline(t, 5*time.Second, "waiting reader", func() error {
		if err := <-readDone; err == nil {
			return errors.New("read succeeded on a closed session")
		}
		return nil
	})
	if _, err := st.Write([]byte("x")); err == nil {
		t.Fatal("write succeeded on a closed session")
	}
	if _, err := srv.OpenStream(); !errors.Is(err, io.ErrClosedPipe) {
		t.Fatalf("open on closed session: %v", err)
	}
	if err := srv.Close(); !errors.Is(err, io.ErrClosedPipe) {
		t.Fatalf("second close: %v", err)
	}
}
