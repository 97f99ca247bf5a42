package main

import (
	"bytes"
	"net/http"
	"net/http/httptest"
	"strings"
	"sync/atomic"
	"testing"
	"time"

	"github.com/gorilla/websocket"
)

// Batches the relay frames itself arrive as the messages they name, whatever
// their length (each length encoding, an empty message, several pieces per
// message), while the client's pings make the server write pongs from its
// reading side at the same time, and after the deadline of a pong's write
// has passed.
func TestServerBatchesAreMessagesBetweenPongs(t *testing.T) {
	sizes := []int{0, 1, 125, 126, 127, 65535, 65536, 70000, 3}
	var msgs [][][]byte
	var want [][]byte
	for i, n := range sizes {
		p := randomBytes(t, n)
		want = append(want, p)
		cut := n / (i%3 + 1)
		msgs = append(msgs, [][]byte{p[:cut], p[cut:]})
	}
	const rounds = 50
	up := websocket.Upgrader{ReadBufferSize: 4096, WriteBufferSize: 4096}
	srv := httptest.NewServer(http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		ws, err := up.Upgrade(w, r, nil)
		if err != nil {
			return
		}
		st := newServerWSStream(ws)
		if !st.rawWrites {
			t.Error("a plain TCP server end does not frame its own batches")
		}
		var pings atomic.Int32
		var quiet atomic.Bool
		ws.SetPingHandler(func(data string) error {
			if quiet.Load() {
				return nil
			}
			pings.Add(1)
			return st.WritePong([]byte(data))
		})
		go func() { // answers pings while batches go out
			for {
				if _, _, err := ws.NextReader(); err != nil {
					return
				}
			}
		}()
		for i := 0; i < rounds; i++ {
			if i == rounds-1 {
				// Past the last pong's write deadline: the batch must not inherit it.
				quiet.Store(true)
				time.Sleep(1100 * time.Millisecond)
			}
			if i%10 == 0 { // pongs written between (and during) batches, every time
				seen := pings.Load()
				for end := time.Now().Add(5 * time.Second); pings.Load() == seen && time.Now().Before(end); {
					time.Sleep(100 * time.Microsecond)
				}
			}
			if err := st.WriteMessages(msgs); err != nil {
				t.Error(err)
				return
			}
		}
	}))
	defer srv.Close()
	ws, _, err := websocket.DefaultDialer.Dial("ws"+strings.TrimPrefix(srv.URL, "http"), nil)
	if err != nil {
		t.Fatal(err)
	}
	defer ws.Close()
	var pongs atomic.Int32
	ws.SetPongHandler(func(string) error { pongs.Add(1); return nil })
	stop := make(chan struct{})
	defer close(stop)
	go func() {
		for {
			select {
			case <-stop:
				return
			default:
			}
			if ws.WriteControl(websocket.PingMessage, []byte("p"), time.Now().Add(time.Second)) != nil {
				return
			}
			time.Sleep(200 * time.Microsecond)
		}
	}()
	ws.SetReadDeadline(time.Now().Add(20 * time.Second))
	for i := 0; i < rounds*len(want); i++ {
		typ, got, err := ws.ReadMessage()
		if err != nil {
			t.Fatalf("message %d: %v", i, err)
		}
		if typ != websocket.BinaryMessage || !bytes.Equal(got, want[i%len(want)]) {
			t.Fatalf("message %d: type %d, %d bytes, want %d bytes as sent", i, typ, len(got), len(want[i%len(want)]))
		}
	}
	if pongs.Load() == 0 {
		t.Error("no pong arrived while the batches were read")
	}
}

// After Close, a batch is refused rather than written after the close
// message: the client sees the data sent before, then the close.
func TestNoBatchAfterClose(t *testing.T) {
	up := websocket.Upgrader{}
	refused := make(chan error, 1)
	srv := httptest.NewServer(http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		ws, err := up.Upgrade(w, r, nil)
		if err != nil {
			return
		}
		st := newServerWSStream(ws)
		if err := st.WriteMessages([][][]byte{{[]byte("before")}}); err != nil {
			t.Error(err)
		}
		st.Close()
		refused <- st.WriteMessages([][][]byte{{[]byte("after")}})
	}))
	defer srv.Close()
	ws, _, err := websocket.DefaultDialer.Dial("ws"+strings.TrimPrefix(srv.URL, "http"), nil)
	if err != nil {
		t.Fatal(err)
	}
	defer ws.Close()
	ws.SetReadDeadline(time.Now().Add(10 * time.Second))
	if _, got, err := ws.ReadMessage(); err != nil || string(got) != "before" {
		t.Fatalf("first message %q, %v", got, err)
	}
	_, got, err := ws.ReadMessage()
	if !websocket.IsCloseError(err, websocket.CloseNormalClosure) {
		t.Fatalf("after the data: %q, %v; want the close message", got, err)
	}
	if err := <-refused; err != websocket.ErrCloseSent {
		t.Errorf("batch after Close: %v, want ErrCloseSent", err)
	}
}
