package main

import (
	"errors"
	"io"
	"net"
	"strings"
	"sync"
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
}

func newWSStream(ws *websocket.Conn) *wsStream { return &wsStream{ws: ws} }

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

// Close sends a normal-closure close message and closes the connection. It
// does not wait for a write in progress: closing the socket ends that write.
func (w *wsStream) Close() error {
	_ = w.ws.WriteControl(websocket.CloseMessage,
		websocket.FormatCloseMessage(websocket.CloseNormalClosure, ""), time.Now().Add(time.Second))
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
