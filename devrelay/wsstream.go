package main

import (
	"encoding/binary"
	"errors"
	"io"
	"net"
	"strings"
	"sync"
	"sync/atomic"
	"time"

	"github.com/gorilla/websocket"
)

// wsStream turns a WebSocket connection into a byte stream: binary messages
// are read as one continuous stream (text messages are skipped), and every
// Write leaves as exactly one binary message.
type wsStream struct {
	ws      *websocket.Conn
	readMu  sync.Mutex
	writeMu sync.Mutex
	cur     io.Reader

	// Server end over plain TCP: WriteMessages frames the messages itself
	// and hands them to the socket in one write.
	rawWrites bool
	hdrs      []byte      // frame headers of one WriteMessages call
	bufs      net.Buffers // its pieces, kept for the next call
	closing   atomic.Bool // Close began: no data frame may follow its message
}

func newWSStream(ws *websocket.Conn) *wsStream { return &wsStream{ws: ws} }

// newServerWSStream is newWSStream for the relay's end of a connection.
func newServerWSStream(ws *websocket.Conn) *wsStream {
	_, plain := ws.UnderlyingConn().(*net.TCPConn)
	return &wsStream{ws: ws, rawWrites: plain}
}

func (w *wsStream) Read(p []byte) (int, error) {
	w.readMu.Lock()
	defer w.readMu.Unlock()
	for {
		if w.cur == nil {
			typ, r, err := w.ws.NextReader()
			if err != nil {
				return 0, mapWSReadError(err)
			}
			if typ != websocket.BinaryMessage {
				continue // text messages carry nothing for the stream
			}
			w.cur = r
		}
		n, err := w.cur.Read(p)
		if err == io.EOF {
			w.cur = nil
			if n > 0 {
				return n, nil
			}
			continue
		}
		if err != nil {
			return n, mapWSReadError(err)
		}
		return n, nil
	}
}

func (w *wsStream) Write(p []byte) (int, error) {
	w.writeMu.Lock()
	defer w.writeMu.Unlock()
	if err := w.ws.WriteMessage(websocket.BinaryMessage, p); err != nil {
		return 0, err
	}
	return len(p), nil
}

// WriteMessages sends each of msgs (its pieces one after the other) as one
// binary message, as Write would, but in one system call where it can: the
// bytes on the wire are the same, final unmasked frames as a server sends.
// One Write on a TCP connection is never interleaved with another, so the
// control frames gorilla writes meanwhile (pongs, from the reading side) go
// before or after the batch, never inside it.
func (w *wsStream) WriteMessages(msgs [][][]byte) error {
	w.writeMu.Lock()
	defer w.writeMu.Unlock()
	if w.closing.Load() {
		return websocket.ErrCloseSent
	}
	if !w.rawWrites {
		for _, msg := range msgs {
			if err := w.writeMessageLocked(msg); err != nil {
				return err
			}
		}
		return nil
	}
	if need := maxWSHeaderSize * len(msgs); cap(w.hdrs) < need {
		w.hdrs = make([]byte, need)
	}
	bufs := w.bufs[:0]
	off := 0
	for _, msg := range msgs {
		n := 0
		for _, piece := range msg {
			n += len(piece)
		}
		h := appendWSHeader(w.hdrs[off:off], n)
		off += len(h)
		bufs = append(bufs, h)
		bufs = append(bufs, msg...)
	}
	conn := w.ws.UnderlyingConn()
	// gorilla leaves the deadline of its last control frame on the
	// connection; its own data writes clear it, and so must these.
	if err := conn.SetWriteDeadline(time.Time{}); err != nil {
		return err
	}
	pending := bufs // WriteTo consumes its receiver
	_, err := pending.WriteTo(conn)
	for i := range bufs {
		bufs[i] = nil // no payload stays reachable from the kept slice
	}
	w.bufs = bufs[:0]
	return err
}

// WritePong answers a ping, behind any write in progress. Control frames
// go through the stream's write lock too: gorilla sets a pong's deadline on
// the connection, and a batch must not start between that and the pong.
func (w *wsStream) WritePong(data []byte) error {
	w.writeMu.Lock()
	defer w.writeMu.Unlock()
	return w.ws.WriteControl(websocket.PongMessage, data, time.Now().Add(time.Second))
}

func (w *wsStream) writeMessageLocked(msg [][]byte) error {
	if len(msg) == 1 {
		return w.ws.WriteMessage(websocket.BinaryMessage, msg[0])
	}
	mw, err := w.ws.NextWriter(websocket.BinaryMessage)
	if err != nil {
		return err
	}
	for _, piece := range msg {
		if _, err := mw.Write(piece); err != nil {
			mw.Close()
			return err
		}
	}
	return mw.Close()
}

const maxWSHeaderSize = 10

// appendWSHeader appends the header of a final, unmasked binary frame with
// an n-byte payload.
func appendWSHeader(b []byte, n int) []byte {
	const finBinary = 0x80 | websocket.BinaryMessage
	switch {
	case n < 126:
		return append(b, finBinary, byte(n))
	case n <= 0xFFFF:
		return append(b, finBinary, 126, byte(n>>8), byte(n))
	default:
		return binary.BigEndian.AppendUint64(append(b, finBinary, 127), uint64(n))
	}
}

// Close sends a normal-closure close message and closes the connection. A
// write in progress gets until the close message's deadline (one second) to
// finish, as gorilla gives its own writes, so that no batch follows the
// close message; a write stuck longer is ended by closing the socket, and
// the close message is not sent.
func (w *wsStream) Close() error {
	w.closing.Store(true)
	deadline := time.Now().Add(time.Second)
	locked := w.writeMu.TryLock()
	for !locked && time.Now().Before(deadline) {
		time.Sleep(time.Millisecond)
		locked = w.writeMu.TryLock()
	}
	if locked {
		_ = w.ws.WriteControl(websocket.CloseMessage,
			websocket.FormatCloseMessage(websocket.CloseNormalClosure, ""), deadline)
		w.writeMu.Unlock()
	}
	return w.ws.Close()
}

// Drop closes the network connection without a close message.
func (w *wsStream) Drop() error { return w.ws.UnderlyingConn().Close() }

func mapWSReadError(err error) error {
	var ce *websocket.CloseError
	if errors.As(err, &ce) || errors.Is(err, net.ErrClosed) || errors.Is(err, io.ErrUnexpectedEOF) {
		return io.EOF
	}
	msg := err.Error()
	for _, s := range []string{"use of closed network connection", "connection reset by peer", "broken pipe", "websocket: close"} {
		if strings.Contains(msg, s) {
			return io.EOF
		}
	}
	return err
}
