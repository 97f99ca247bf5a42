package main

// A small stream multiplexer speaking frame version 1: an 8-byte header
// (version, command, little-endian length, little-endian stream id) followed by
// the payload. It is written here rather than taken from a library because the
// relay needs half-close: CloseWrite sends FIN and keeps the stream readable
// until the peer's FIN arrives.

import (
	"encoding/binary"
	"errors"
	"fmt"
	"io"
	"math"
	"net"
	"sync"
	"sync/atomic"
	"time"
)

const (
	cmdSYN byte = 0 // open a stream
	cmdFIN byte = 1 // sender will send no more data
	cmdPSH byte = 2 // stream data
	cmdNOP byte = 3 // keepalive, stream id 0
	cmdUPD byte = 4 // window update of version 2; a protocol error in version 1

	muxVersion    = 1
	muxHeaderSize = 8
)

var (
	errInvalidProtocol = errors.New("invalid protocol")
	errStreamIDsUsedUp = errors.New("stream id overflows, should start a new connection")
	errTimeout         = errors.New("timeout")
)

type muxConfig struct {
	KeepAliveInterval time.Duration // 0 disables the keepalive
	KeepAliveTimeout  time.Duration
	MaxFrameSize      int // largest payload of a frame this side sends
	MaxReceiveBuffer  int // receive budget shared by all streams
	AcceptBacklog     int
	// OnFrame, when set, sees every received header (used for counting);
	// set before the session starts reading, so its reader sees it.
	OnFrame func(ver, cmd byte, length uint16, sid uint32)
}

func defaultMuxConfig() muxConfig {
	return muxConfig{
		KeepAliveInterval: 10 * time.Second,
		KeepAliveTimeout:  30 * time.Second,
		MaxFrameSize:      32768,
		MaxReceiveBuffer:  4 << 20,
		AcceptBacklog:     1024,
	}
}

func (c muxConfig) validate() error {
	if c.KeepAliveInterval < 0 || (c.KeepAliveInterval > 0 && c.KeepAliveTimeout < c.KeepAliveInterval) {
		return errors.New("keep-alive timeout must be larger than keep-alive interval")
	}
	if c.MaxFrameSize <= 0 || c.MaxFrameSize > 65535 {
		return errors.New("max frame size must be between 1 and 65535")
	}
	if c.MaxReceiveBuffer <= 0 {
		return errors.New("max receive buffer must be positive")
	}
	if c.AcceptBacklog <= 0 {
		return errors.New("accept backlog must be positive")
	}
	return nil
}

// muxSession is one end of a multiplexed connection. The relay runs the server
// end, which opens even stream ids (2, 4, ...); a client end opens odd ids from 3.
type muxSession struct {
	conn   io.ReadWriteCloser
	batch  messageBatchWriter // conn, or conn sending one frame per Write
	cfg    muxConfig
	client bool

	writeMu sync.Mutex // one frame written at a time, header and payload together
	muted   atomic.Bool

	mu      sync.Mutex // guards streams and nextID
	streams map[uint32]*muxStream
	nextID  uint32
	idsDone bool

	acceptCh chan *muxStream

	budgetMu sync.Mutex
	budget   int
	budgetCh chan struct{} // signalled when budget returns above 0

	frameSeen atomic.Bool // set by every received header; cleared by the keepalive check

	die      chan struct{}
	dieOnce  sync.Once
	closeErr error

	readErrOnce  sync.Once
	readErr      error
	readErrCh    chan struct{}
	protoErrOnce sync.Once
	protoErr     error
	protoErrCh   chan struct{}
	writeErrOnce sync.Once
	writeErr     error
	writeErrCh   chan struct{}

	opened atomic.Int64 // streams ever created on this session, both directions

}

func newMuxSession(conn io.ReadWriteCloser, cfg muxConfig, client bool) (*muxSession, error) {
	if err := cfg.validate(); err != nil {
		return nil, err
	}
	s := &muxSession{
		conn:       conn,
		cfg:        cfg,
		client:     client,
		streams:    make(map[uint32]*muxStream),
		acceptCh:   make(chan *muxStream, cfg.AcceptBacklog),
		budget:     cfg.MaxReceiveBuffer,
		budgetCh:   make(chan struct{}, 1),
		die:        make(chan struct{}),
		readErrCh:  make(chan struct{}),
		protoErrCh: make(chan struct{}),
		writeErrCh: make(chan struct{}),
	}
	if bw, ok := conn.(messageBatchWriter); ok {
		s.batch = bw
	} else {
		s.batch = framesOneByOne{conn}
	}
	if client {
		s.nextID = 1
	}
	go s.recvLoop()
	if cfg.KeepAliveInterval > 0 {
		go s.keepalive()
	}
	return s, nil
}

// Close marks every stream dead and closes the connection. A second call
// returns io.ErrClosedPipe.
func (s *muxSession) Close() error {
	first := false
	s.dieOnce.Do(func() {
		first = true
		close(s.die)
		s.mu.Lock()
		for _, st := range s.streams {
			st.sessionClosed()
		}
		s.streams = make(map[uint32]*muxStream)
		s.mu.Unlock()
		s.closeErr = s.conn.Close()
	})
	if !first {
		return io.ErrClosedPipe
	}
	return s.closeErr
}

func (s *muxSession) IsClosed() bool {
	select {
	case <-s.die:
		return true
	default:
		return false
	}
}

// Done is closed when the session is closed.
func (s *muxSession) Done() <-chan struct{} { return s.die }

// NumStreams counts the streams that are still in the table: open in at least
// one direction.
func (s *muxSession) NumStreams() int {
	s.mu.Lock()
	defer s.mu.Unlock()
	return len(s.streams)
}

// SetMuted makes every later frame of this side vanish without being written.
func (s *muxSession) SetMuted(on bool) { s.muted.Store(on) }

// Err returns the first read, protocol or write error, if any.
func (s *muxSession) Err() error {
	select {
	case <-s.protoErrCh:
		return s.protoErr
	default:
	}
	select {
	case <-s.readErrCh:
		return s.readErr
	default:
	}
	select {
	case <-s.writeErrCh:
		return s.writeErr
	default:
	}
	return nil
}

func (s *muxSession) notifyReadError(err error) {
	s.readErrOnce.Do(func() { s.readErr = err; close(s.readErrCh) })
}

func (s *muxSession) notifyProtoError(err error) {
	s.protoErrOnce.Do(func() { s.protoErr = err; close(s.protoErrCh) })
}

func (s *muxSession) notifyWriteError(err error) {
	s.writeErrOnce.Do(func() { s.writeErr = err; close(s.writeErrCh) })
}

// AcceptStream waits for the next stream that the peer opens.
func (s *muxSession) AcceptStream() (*muxStream, error) {
	select { // streams that arrived before an error are still handed out
	case st := <-s.acceptCh:
		return st, nil
	default:
	}
	select {
	case st := <-s.acceptCh:
		return st, nil
	case <-s.readErrCh:
		return nil, s.readErr
	case <-s.protoErrCh:
		return nil, s.protoErr
	case <-s.die:
		return nil, io.ErrClosedPipe
	}
}

// OpenStream sends SYN for a new stream id of this side's parity. The stream is
// in the table before the SYN leaves, so an immediate answer is never dropped.
func (s *muxSession) OpenStream() (*muxStream, error) {
	if s.IsClosed() {
		return nil, io.ErrClosedPipe
	}
	s.mu.Lock()
	var id uint32
	for {
		if s.idsDone {
			s.mu.Unlock()
			return nil, errStreamIDsUsedUp
		}
		if s.nextID > math.MaxUint32-2 {
			s.idsDone = true
			continue
		}
		s.nextID += 2
		if _, used := s.streams[s.nextID]; !used {
			id = s.nextID
			break
		}
	}
	st := newMuxStream(id, s)
	s.streams[id] = st
	s.mu.Unlock()
	s.opened.Add(1)

	if err := s.writeControlFrame(cmdSYN, id); err != nil {
		s.removeStream(id)
		return nil, err
	}
	if err := s.Err(); err != nil {
		s.removeStream(id)
		return nil, err
	}
	if s.IsClosed() {
		return nil, io.ErrClosedPipe
	}
	return st, nil
}

func (s *muxSession) removeStream(id uint32) {
	s.mu.Lock()
	delete(s.streams, id)
	s.mu.Unlock()
}

func (s *muxSession) lookup(id uint32) *muxStream {
	s.mu.Lock()
	defer s.mu.Unlock()
	return s.streams[id]
}

func (s *muxSession) returnBudget(n int) {
	if n <= 0 {
		return
	}
	s.budgetMu.Lock()
	s.budget += n
	positive := s.budget > 0
	s.budgetMu.Unlock()
	if positive {
		select {
		case s.budgetCh <- struct{}{}:
		default:
		}
	}
}

func (s *muxSession) takeBudget(n int) {
	s.budgetMu.Lock()
	s.budget -= n
	s.budgetMu.Unlock()
}

func (s *muxSession) budgetPositive() bool {
	s.budgetMu.Lock()
	defer s.budgetMu.Unlock()
	return s.budget > 0
}

func (s *muxSession) recvLoop() {
	var hdr [muxHeaderSize]byte
	for {
		for !s.budgetPositive() {
			select {
			case <-s.budgetCh:
			case <-s.die:
				return
			}
		}
		if _, err := io.ReadFull(s.conn, hdr[:]); err != nil {
			s.notifyReadError(err)
			return
		}
		s.frameSeen.Store(true)
		ver, cmd := hdr[0], hdr[1]
		length := binary.LittleEndian.Uint16(hdr[2:4])
		sid := binary.LittleEndian.Uint32(hdr[4:8])
		if s.cfg.OnFrame != nil {
			s.cfg.OnFrame(ver, cmd, length, sid)
		}
		if ver != muxVersion {
			s.notifyProtoError(fmt.Errorf("%w: version %d", errInvalidProtocol, ver))
			return
		}
		switch cmd {
		case cmdNOP:
			if length != 0 {
				s.notifyProtoError(fmt.Errorf("%w: NOP with %d payload bytes", errInvalidProtocol, length))
				return
			}
		case cmdSYN:
			if length != 0 {
				s.notifyProtoError(fmt.Errorf("%w: SYN with %d payload bytes", errInvalidProtocol, length))
				return
			}
			s.mu.Lock()
			if _, used := s.streams[sid]; used {
				s.mu.Unlock()
				continue
			}
			st := newMuxStream(sid, s)
			s.streams[sid] = st
			s.mu.Unlock()
			s.opened.Add(1)
			select {
			case s.acceptCh <- st:
			case <-s.die:
				return
			}
		case cmdFIN:
			if length != 0 {
				s.notifyProtoError(fmt.Errorf("%w: FIN with %d payload bytes", errInvalidProtocol, length))
				return
			}
			if st := s.lookup(sid); st != nil {
				st.peerFIN()
			}
		case cmdPSH:
			if length == 0 {
				continue
			}
			buf := newPayloadBuf(int(length))
			if _, err := io.ReadFull(s.conn, buf); err != nil {
				s.notifyReadError(err)
				return
			}
			if st := s.lookup(sid); st != nil {
				s.takeBudget(len(buf))
				st.pushData(buf)
			}
		default:
			s.notifyProtoError(fmt.Errorf("%w: command %d", errInvalidProtocol, cmd))
			return
		}
	}
}

// Large payloads are read into recycled buffers: a stream copied to a slow
// reader would otherwise allocate (and clear) a fresh buffer per frame and
// keep the garbage collector returning memory to the system. Only payloads of
// at least a quarter of a buffer are pooled, so queued data holds at most four
// times its size.
const payloadBufSize = 65535
const minPooledPayload = payloadBufSize / 4

var payloadBufPool = sync.Pool{New: func() any { return new([payloadBufSize]byte) }}

func newPayloadBuf(n int) []byte {
	if n < minPooledPayload {
		return make([]byte, n)
	}
	return payloadBufPool.Get().(*[payloadBufSize]byte)[:n]
}

// recyclePayloadBuf takes back a payload once nothing refers to it; only a
// whole pooled buffer (not a tail left by a partial read) goes back.
func recyclePayloadBuf(b []byte) {
	if cap(b) == payloadBufSize && len(b) >= minPooledPayload {
		payloadBufPool.Put((*[payloadBufSize]byte)(b[:payloadBufSize]))
	}
}

func (s *muxSession) keepalive() {
	ping := time.NewTicker(s.cfg.KeepAliveInterval)
	check := time.NewTicker(s.cfg.KeepAliveTimeout)
	defer ping.Stop()
	defer check.Stop()
	var nopInFlight atomic.Bool
	for {
		select {
		case <-ping.C:
			// A NOP that cannot be written before the next tick is abandoned;
			// never queue more than one.
			if nopInFlight.CompareAndSwap(false, true) {
				go func() {
					_ = s.writeControlFrame(cmdNOP, 0)
					nopInFlight.Store(false)
				}()
			}
			select {
			case s.budgetCh <- struct{}{}:
			default:
			}
		case <-check.C:
			if !s.frameSeen.Swap(false) && s.budgetPositive() {
				s.Close()
				return
			}
		case <-s.die:
			return
		}
	}
}

// writeControlFrame writes a frame without payload (SYN, FIN, NOP) in one
// Write: on a WebSocket byte stream, one binary message.
func (s *muxSession) writeControlFrame(cmd byte, sid uint32) error {
	var hdr [muxHeaderSize]byte
	putFrameHeader(hdr[:], cmd, 0, sid)
	_, err := s.writeRaw(hdr[:], 0)
	return err
}

func putFrameHeader(h []byte, cmd byte, length int, sid uint32) {
	h[0] = muxVersion
	h[1] = cmd
	binary.LittleEndian.PutUint16(h[2:4], uint16(length))
	binary.LittleEndian.PutUint32(h[4:8], sid)
}

// WriteRawFrame writes arbitrary bytes as one write on the connection, muted
// or not; the admin API uses it to send broken frames on purpose.
func (s *muxSession) WriteRawFrame(b []byte) error {
	s.writeMu.Lock()
	defer s.writeMu.Unlock()
	if s.IsClosed() {
		return io.ErrClosedPipe
	}
	_, err := s.conn.Write(b)
	return err
}

func (s *muxSession) writeRaw(buf []byte, payloadLen int) (int, error) {
	return s.writeChecked(payloadLen, func() error {
		_, err := s.conn.Write(buf)
		return err
	})
}

// writeChecked runs write under the write lock, unless the session is closed
// or an earlier write failed; a muted session drops it. It returns
// payloadLen once written.
func (s *muxSession) writeChecked(payloadLen int, write func() error) (int, error) {
	select {
	case <-s.die:
		return 0, io.ErrClosedPipe
	case <-s.writeErrCh:
		return 0, s.writeErr
	default:
	}
	s.writeMu.Lock()
	defer s.writeMu.Unlock()
	if s.muted.Load() {
		return payloadLen, nil
	}
	if err := write(); err != nil {
		s.notifyWriteError(err)
		return 0, err
	}
	return payloadLen, nil
}

// messageBatchWriter is a connection that sends several frames in one go,
// each as the unit a single Write would send (wsStream: one message each).
type messageBatchWriter interface {
	WriteMessages(msgs [][][]byte) error
}

// frameBufPool recycles the buffers framesOneByOne joins a frame in; the
// connection has copied a frame once its Write returns.
var frameBufPool = sync.Pool{New: func() any { b := make([]byte, 0, muxHeaderSize+32768); return &b }}

// framesOneByOne is the batch writer of any other connection: each frame,
// header and payload joined, in a Write of its own.
type framesOneByOne struct{ w io.Writer }

func (f framesOneByOne) WriteMessages(msgs [][][]byte) error {
	bp := frameBufPool.Get().(*[]byte)
	defer frameBufPool.Put(bp)
	for _, msg := range msgs {
		buf := (*bp)[:0]
		for _, piece := range msg {
			buf = append(buf, piece...)
		}
		*bp = buf
		if _, err := f.w.Write(buf); err != nil {
			return err
		}
	}
	return nil
}

// maxBatchFrames is the most data frames one batch carries: a 64 KiB read
// of a public connection is two.
const maxBatchFrames = 8

// frameBatch holds the headers and message lists of one batch of data frames.
type frameBatch struct {
	hdrs   [maxBatchFrames * muxHeaderSize]byte
	pieces [maxBatchFrames][2][]byte
	msgs   [maxBatchFrames][][]byte
}

var frameBatchPool = sync.Pool{New: func() any { return new(frameBatch) }}

// writeDataFrames sends the start of b, at most maxBatchFrames frames of
// stream sid, as one batch (one write on a batching connection); it returns
// the count of payload bytes sent.
func (s *muxSession) writeDataFrames(sid uint32, b []byte) (int, error) {
	fb := frameBatchPool.Get().(*frameBatch)
	defer frameBatchPool.Put(fb)
	n, count := 0, 0
	for count < maxBatchFrames && n < len(b) {
		end := n + s.cfg.MaxFrameSize
		if end > len(b) {
			end = len(b)
		}
		h := fb.hdrs[count*muxHeaderSize : (count+1)*muxHeaderSize]
		putFrameHeader(h, cmdPSH, end-n, sid)
		fb.pieces[count] = [2][]byte{h, b[n:end]}
		fb.msgs[count] = fb.pieces[count][:]
		n = end
		count++
	}
	msgs := fb.msgs[:count]
	written, err := s.writeChecked(n, func() error { return s.batch.WriteMessages(msgs) })
	for i := 0; i < count; i++ {
		fb.pieces[i] = [2][]byte{}
		fb.msgs[i] = nil
	}
	return written, err
}

// muxStream is one multiplexed byte stream.
type muxStream struct {
	id   uint32
	sess *muxSession

	mu           sync.Mutex
	buffers      [][]byte
	readFinished bool // the peer's FIN arrived
	writeClosed  bool // this side sent FIN
	dead         bool // closed locally, or the session closed
	closedLocal  bool
	notify       chan struct{}
	dieCh        chan struct{}
}

func newMuxStream(id uint32, s *muxSession) *muxStream {
	return &muxStream{id: id, sess: s, notify: make(chan struct{}, 1), dieCh: make(chan struct{})}
}

func (st *muxStream) ID() uint32 { return st.id }

func (st *muxStream) wake() {
	select {
	case st.notify <- struct{}{}:
	default:
	}
}

func (st *muxStream) markDeadLocked() {
	if !st.dead {
		st.dead = true
		close(st.dieCh)
	}
}

func (st *muxStream) pushData(b []byte) {
	st.mu.Lock()
	if st.closedLocal {
		st.mu.Unlock()
		st.sess.returnBudget(len(b))
		return
	}
	st.buffers = append(st.buffers, b)
	st.mu.Unlock()
	st.wake()
}

func (st *muxStream) peerFIN() {
	// A stream whose both halves are done leaves the table before its reader
	// can see the end: a reader that sees it may count the session's streams
	// at once. Both locks are held together, the table's first (its order
	// everywhere), so no reader sees the end of a stream still in the table.
	s := st.sess
	s.mu.Lock()
	st.mu.Lock()
	st.readFinished = true
	if st.writeClosed {
		st.markDeadLocked()
		delete(s.streams, st.id)
	}
	st.mu.Unlock()
	s.mu.Unlock()
	st.wake()
}

func (st *muxStream) sessionClosed() {
	st.mu.Lock()
	st.markDeadLocked()
	st.mu.Unlock()
	st.wake()
}

// Read returns buffered data first; then end of stream once the peer's FIN has
// arrived or the stream is finished.
func (st *muxStream) Read(b []byte) (int, error) {
	if len(b) == 0 {
		return 0, nil
	}
	for {
		st.mu.Lock()
		if len(st.buffers) > 0 {
			n := 0
			for n < len(b) && len(st.buffers) > 0 {
				c := copy(b[n:], st.buffers[0])
				n += c
				if c == len(st.buffers[0]) {
					recyclePayloadBuf(st.buffers[0])
					st.buffers[0] = nil
					st.buffers = st.buffers[1:]
				} else {
					st.buffers[0] = st.buffers[0][c:]
				}
			}
			st.mu.Unlock()
			st.sess.returnBudget(n)
			return n, nil
		}
		if err := st.endOrWaitLocked(); err != nil {
			return 0, err
		}
	}
}

// WriteTo writes the received payloads to w as they stand, so a copy out of
// the stream (io.Copy) takes whole frames without another copy: everything
// queued by the time w is free, in one call where w takes several buffers
// at once. The budget of the payloads comes back once w has taken them. It
// ends with nil at the end of the stream, like io.Copy.
func (st *muxStream) WriteTo(w io.Writer) (int64, error) {
	bw, ok := w.(buffersWriter)
	if !ok {
		bw = oneByOne{w}
	}
	var total int64
	var held, pending [maxWriteBuffers][]byte
	for {
		st.mu.Lock()
		if len(st.buffers) > 0 {
			k := copy(held[:], st.buffers)
			for i := 0; i < k; i++ {
				st.buffers[i] = nil
			}
			st.buffers = st.buffers[k:]
			st.mu.Unlock()
			copy(pending[:], held[:k])
			n, err := bw.WriteBuffers(net.Buffers(pending[:k])) // consumes pending
			total += n
			size := 0
			for i := 0; i < k; i++ {
				size += len(held[i])
				recyclePayloadBuf(held[i])
				held[i], pending[i] = nil, nil
			}
			st.sess.returnBudget(size)
			if err != nil {
				return total, err
			}
			continue
		}
		if err := st.endOrWaitLocked(); err != nil {
			if err == io.EOF {
				return total, nil
			}
			return total, err
		}
	}
}

// buffersWriter is a writer that takes several buffers in one call (a
// public TCP connection: one writev).
type buffersWriter interface {
	WriteBuffers(bufs net.Buffers) (int64, error)
}

// oneByOne gives any writer WriteBuffers: one Write per buffer.
type oneByOne struct{ w io.Writer }

func (o oneByOne) WriteBuffers(bufs net.Buffers) (int64, error) {
	var total int64
	for _, b := range bufs {
		n, err := o.w.Write(b)
		total += int64(n)
		if err != nil {
			return total, err
		}
	}
	return total, nil
}

// maxWriteBuffers is the most received payloads handed to one WriteBuffers.
const maxWriteBuffers = 16

// endOrWaitLocked is called with st.mu held and nothing buffered, and
// releases it. It returns the error that ends reading, or nil once there may
// be data to read.
func (st *muxStream) endOrWaitLocked() error {
	if st.readFinished {
		st.mu.Unlock()
		return io.EOF
	}
	if st.dead {
		closedLocal := st.closedLocal
		st.mu.Unlock()
		if closedLocal {
			return io.ErrClosedPipe
		}
		return io.EOF
	}
	st.mu.Unlock()

	select {
	case <-st.notify:
	case <-st.dieCh:
	case <-st.sess.readErrCh:
		if !st.hasData() {
			return st.sess.readErr
		}
	case <-st.sess.protoErrCh:
		if !st.hasData() {
			return st.sess.protoErr
		}
	}
	return nil
}

func (st *muxStream) hasData() bool {
	st.mu.Lock()
	defer st.mu.Unlock()
	return len(st.buffers) > 0
}

// Write sends b as PSH frames of at most the configured frame size.
func (st *muxStream) Write(b []byte) (int, error) {
	if len(b) == 0 {
		return 0, nil
	}
	written := 0
	for written < len(b) {
		st.mu.Lock()
		closed := st.writeClosed || st.dead
		st.mu.Unlock()
		if closed {
			return written, io.ErrClosedPipe
		}
		n, err := st.sess.writeDataFrames(st.id, b[written:])
		written += n
		if err != nil {
			return written, err
		}
	}
	return written, nil
}

// CloseWrite sends FIN once; the stream stays readable until the peer's FIN.
func (st *muxStream) CloseWrite() error {
	st.mu.Lock()
	if st.writeClosed || st.dead {
		st.mu.Unlock()
		return io.ErrClosedPipe
	}
	st.writeClosed = true
	st.mu.Unlock()
	err := st.sess.writeControlFrame(cmdFIN, st.id)
	st.mu.Lock()
	finished := st.readFinished
	if finished {
		st.markDeadLocked()
	}
	st.mu.Unlock()
	if finished {
		st.sess.removeStream(st.id)
	}
	return err
}

// Close ends the stream in both directions, sending FIN unless one was sent,
// and drops unread data.
func (st *muxStream) Close() error {
	st.mu.Lock()
	if st.dead {
		st.mu.Unlock()
		return io.ErrClosedPipe
	}
	sendFIN := !st.writeClosed
	st.writeClosed = true
	st.closedLocal = true
	unread := 0
	for _, b := range st.buffers {
		unread += len(b)
	}
	st.buffers = nil
	st.markDeadLocked()
	st.mu.Unlock()
	st.wake()
	st.sess.removeStream(st.id)
	st.sess.returnBudget(unread)
	if sendFIN {
		return st.sess.writeControlFrame(cmdFIN, st.id)
	}
	return nil
}
