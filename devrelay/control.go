package main

import (
	"net/http"
	"sync"
	"time"

	"github.com/gorilla/websocket"
)

var upgrader = websocket.Upgrader{
	HandshakeTimeout: 10 * time.Second,
	// Large enough that a frame of 32 KiB leaves as a single WebSocket frame.
	ReadBufferSize:  64 << 10,
	WriteBufferSize: 64<<10 + 16,
	// The relay serves loopback clients only; the data-plane client sends the
	// server's own origin, other clients may send none.
	CheckOrigin: func(*http.Request) bool { return true },
}

func (r *Relay) handleWS(w http.ResponseWriter, req *http.Request) {
	q := req.URL.Query()
	switch {
	case q.Get("mode") == "data":
		r.serveDataPlane(w, req)
	case q.Has("watch"):
		r.serveControl(w, req)
	default:
		r.logf("/ws: neither mode=data nor watch in the query")
		writeError(w, http.StatusBadRequest, "expected mode=data or watch=<tunnel id>")
	}
}

type controlOut struct {
	messageType int
	data        []byte
	closeCode   int // a close message instead of data when not 0
	closeReason string
}

// controlConn is one control WebSocket watching one tunnel. A single writer
// task owns all data writes.
type controlConn struct {
	ws     *websocket.Conn
	tunnel *tunnelState
	logf   func(string, ...any)
	out    chan controlOut
	done   chan struct{}
	once   sync.Once
}

func (c *controlConn) stop() {
	c.once.Do(func() {
		close(c.done)
		if c.ws != nil {
			c.ws.Close()
		}
	})
}

func (c *controlConn) enqueue(m controlOut) {
	select {
	case c.out <- m:
	case <-c.done:
	default:
		c.logf("control watcher of %s is not reading; message dropped", c.tunnel.id())
	}
}

func (c *controlConn) send(msg []byte) {
	c.enqueue(controlOut{messageType: websocket.TextMessage, data: msg})
}

func (c *controlConn) sendRaw(messageType int, msg []byte) {
	c.enqueue(controlOut{messageType: messageType, data: msg})
}

func (c *controlConn) closeWith(code int, reason string) {
	c.enqueue(controlOut{closeCode: code, closeReason: reason})
}

func (c *controlConn) sendThenClose(msg []byte) {
	c.send(msg)
	c.closeWith(websocket.CloseNormalClosure, "tunnel closed")
}

func (c *controlConn) writer() {
	for {
		select {
		case <-c.done:
			return
		case m := <-c.out:
			deadline := time.Now().Add(10 * time.Second)
			if m.closeCode != 0 {
				c.ws.WriteControl(websocket.CloseMessage, websocket.FormatCloseMessage(m.closeCode, m.closeReason), deadline)
				// Give the peer a moment to read the close before the socket goes.
				time.AfterFunc(200*time.Millisecond, c.stop)
				return
			}
			c.ws.SetWriteDeadline(deadline)
			if err := c.ws.WriteMessage(m.messageType, m.data); err != nil {
				c.stop()
				return
			}
		}
	}
}

// serveControl answers /ws?watch=ID: "subscribed" first, then lifecycle
// messages, and a "pong" message for every ping (besides the pong frame).
func (r *Relay) serveControl(w http.ResponseWriter, req *http.Request) {
	id := req.URL.Query().Get("watch")
	p, err := r.identifyRequest(req)
	if err != nil {
		r.logf("control ws: %v", err)
		writeError(w, http.StatusUnauthorized, err.Error())
		return
	}
	t := r.tunnel(id)
	if t == nil {
		r.logf("control ws: unknown tunnel %q", id)
		writeError(w, http.StatusNotFound, "tunnel not found")
		return
	}
	if !t.accessibleBy(p) {
		r.logf("control ws: %s may not watch %s", p.via, id)
		writeError(w, http.StatusForbidden, "not your tunnel")
		return
	}
	// Registered before the upgrade answer goes out, so that nothing that
	// happens after the client sees the answer is missed; messages wait in
	// the queue until the writer starts.
	c := &controlConn{tunnel: t, logf: r.logf, out: make(chan controlOut, 64), done: make(chan struct{})}
	t.mu.Lock()
	removed := t.removed
	if !removed {
		t.watchers[c] = struct{}{}
	}
	t.mu.Unlock()
	unregister := func() {
		t.mu.Lock()
		delete(t.watchers, c)
		t.mu.Unlock()
	}
	if removed {
		c.sendThenClose(envelope("tunnel_closed", LifecycleEventPayload{TunnelID: id, Reason: "removed"}))
	} else if r.getSettings().SendSubscribe {
		c.send(envelope("subscribed", LifecycleEventPayload{TunnelID: id, Status: t.status()}))
	}
	ws, err := upgrader.Upgrade(w, req, nil)
	if err != nil {
		unregister()
		r.logf("control ws: upgrade failed: %v", err)
		return
	}
	c.ws = ws
	ws.SetPingHandler(func(data string) error {
		err := ws.WriteControl(websocket.PongMessage, []byte(data), time.Now().Add(time.Second))
		if err != nil && err != websocket.ErrCloseSent {
			return err
		}
		c.send(envelope("pong", nil))
		return nil
	})
	go c.writer()
	r.logf("control ws: watching %s (%s)", id, p.via)

	ws.SetReadLimit(64 << 10)
	for {
		if _, _, err := ws.NextReader(); err != nil {
			break
		}
	}
	unregister()
	c.stop()
	r.logf("control ws: watcher of %s gone", id)
}
