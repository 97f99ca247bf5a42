package main

import (
	"bytes"
	"crypto/cipher"
	"crypto/sha256"
	"encoding/binary"
	"encoding/json"
	"fmt"
	"io"
	"net/http"
	"net/http/cookiejar"
	"net/http/httptest"
	"net/url"
	"strings"
	"sync"
	"testing"
	"time"

	"golang.org/x/crypto/chacha20poly1305"
)

// testLogf logs through t until the test ends; goroutines that outlive it
// must not call t.Logf.
func testLogf(t *testing.T) func(string, ...any) {
	var mu sync.Mutex
	done := false
	t.Cleanup(func() { mu.Lock(); done = true; mu.Unlock() })
	return func(format string, args ...any) {
		mu.Lock()
		defer mu.Unlock()
		if !done {
			t.Logf(format, args...)
		}
	}
}

func newTestRelay(t *testing.T, adjust ...func(*Options)) (*Relay, *httptest.Server) {
	t.Helper()
	return startTestRelay(t, testLogf(t), adjust...)
}

func newTestRelayB(b *testing.B) (*Relay, *httptest.Server) {
	return startTestRelay(b, func(string, ...any) {})
}

func startTestRelay(t testing.TB, logf func(string, ...any), adjust ...func(*Options)) (*Relay, *httptest.Server) {
	t.Helper()
	opts := Options{
		Host:              "127.0.0.1",
		Users:             []devUser{{ID: 1, Login: "dev", Password: "pw"}, {ID: 2, Login: "eve", Password: "pw2"}},
		AgentToken:        "qv_test_token",
		TokenSecret:       []byte("secret"),
		KeepAliveInterval: 10 * time.Second,
		KeepAliveTimeout:  30 * time.Second,
		SessionWait:       time.Second,
		SetupTimeout:      time.Second,
		UDPIdle:           time.Second,
		GuestTTL:          time.Hour,
	}
	for _, f := range adjust {
		f(&opts)
	}
	r, err := NewRelay(opts, logf)
	if err != nil {
		t.Fatal(err)
	}
	srv := httptest.NewServer(r.Handler())
	t.Cleanup(func() {
		srv.Close()
		for _, tn := range r.tunnelList() {
			r.removeTunnel(tn.id(), "test over", false)
		}
	})
	return r, srv
}

type apiClient struct {
	t    *testing.T
	base string
	http *http.Client
}

func (c apiClient) do(method, path, body string, headers map[string]string) (int, []byte) {
	c.t.Helper()
	var rd io.Reader
	if body != "" {
		rd = strings.NewReader(body)
	}
	req, err := http.NewRequest(method, c.base+path, rd)
	if err != nil {
		c.t.Fatal(err)
	}
	for k, v := range headers {
		req.Header.Set(k, v)
	}
	resp, err := c.http.Do(req)
	if err != nil {
		c.t.Fatal(err)
	}
	defer resp.Body.Close()
	b, _ := io.ReadAll(resp.Body)
	return resp.StatusCode, b
}

const createBody = `{"protocol":"tcp","target_addr":"127.0.0.1:9","user_id":""}`

func TestLoginSessionNeedsCSRF(t *testing.T) {
	_, srv := newTestRelay(t)
	jar, _ := cookiejar.New(nil)
	c := apiClient{t, srv.URL, &http.Client{Jar: jar}}

	if st, _ := c.do("POST", "/auth/login-local", `{"login":"dev","password":"nope"}`, nil); st != 401 {
		t.Fatalf("wrong password: %d", st)
	}
	if st, _ := c.do("POST", "/auth/login-local", `{"login":"dev","password":"pw"}`, nil); st != 200 {
		t.Fatalf("login: %d", st)
	}
	if st, _ := c.do("POST", "/api/tunnels", createBody, nil); st != 403 {
		t.Fatalf("create before /auth/me (no CSRF token yet): %d, want 403", st)
	}
	if st, _ := c.do("GET", "/auth/me", "", nil); st != 200 {
		t.Fatalf("/auth/me: %d", st)
	}
	var csrf string
	for _, ck := range jar.Cookies(mustURL(t, srv.URL)) {
		if ck.Name == csrfCookieName {
			csrf = ck.Value
		}
	}
	if csrf == "" {
		t.Fatal("no csrf_token cookie after /auth/me")
	}
	if st, _ := c.do("POST", "/api/tunnels", createBody, map[string]string{"X-CSRF-Token": "wrong"}); st != 403 {
		t.Fatalf("wrong CSRF token: %d", st)
	}
	st, body := c.do("POST", "/api/tunnels", createBody, map[string]string{"X-CSRF-Token": csrf})
	if st != 201 {
		t.Fatalf("create with CSRF: %d %s", st, body)
	}
	var tn Tunnel
	json.Unmarshal(body, &tn)
	if tn.UserID != 1 || tn.IsGuest {
		t.Fatalf("owned tunnel came back as user %d guest %v", tn.UserID, tn.IsGuest)
	}
}

func TestTunnelAccessByCredential(t *testing.T) {
	r, srv := newTestRelay(t)
	c := apiClient{t, srv.URL, srv.Client()}
	bearer := func(tok string) map[string]string { return map[string]string{"Authorization": "Bearer " + tok} }

	st, body := c.do("POST", "/api/tunnels", createBody, bearer("qv_test_token"))
	if st != 201 {
		t.Fatalf("create: %d %s", st, body)
	}
	var owned Tunnel
	json.Unmarshal(body, &owned)
	eve := mintSignedToken([]byte("secret"), "eve", 2, 0)
	expired := mintSignedToken([]byte("secret"), "dev", 1, time.Now().Unix()-1)
	forged := mintSignedToken([]byte("other"), "dev", 1, 0)

	cases := []struct {
		name, method, path string
		headers            map[string]string
		want               int
	}{
		{"owner reads", "GET", "/api/tunnels?id=" + owned.ID, bearer("qv_test_token"), 200},
		{"other user reads", "GET", "/api/tunnels?id=" + owned.ID, bearer(eve), 403},
		{"guest reads", "GET", "/api/tunnels?id=" + owned.ID, nil, 403},
		{"expired token", "GET", "/api/tunnels?id=" + owned.ID, bearer(expired), 401},
		{"forged token", "POST", "/api/tunnels", bearer(forged), 401},
		{"unknown id", "GET", "/api/tunnels?id=nope", nil, 200},
		{"other user deletes", "DELETE", "/api/tunnels?id=" + owned.ID, bearer(eve), 403},
		{"owner deletes", "DELETE", "/api/tunnels?id=" + owned.ID, bearer("qv_test_token"), 200},
		{"deleted again", "DELETE", "/api/tunnels?id=" + owned.ID, bearer("qv_test_token"), 404},
	}
	for _, tc := range cases {
		body := ""
		if tc.method == "POST" {
			body = createBody
		}
		if st, b := c.do(tc.method, tc.path, body, tc.headers); st != tc.want {
			t.Errorf("%s: %d %s, want %d", tc.name, st, b, tc.want)
		}
	}
	if r.tunnel(owned.ID) != nil {
		t.Fatal("deleted tunnel still registered")
	}
	if r.AuthorizeTunnel("nope", "") {
		t.Fatal("unknown tunnel authorized")
	}
}

func TestTunnelRecordKeyOrder(t *testing.T) {
	_, srv := newTestRelay(t)
	c := apiClient{t, srv.URL, srv.Client()}
	st, body := c.do("POST", "/api/tunnels", createBody, nil)
	if st != 201 {
		t.Fatalf("guest create: %d", st)
	}
	dec := json.NewDecoder(bytes.NewReader(body))
	dec.Token() // {
	var keys []string
	for dec.More() {
		k, _ := dec.Token()
		keys = append(keys, k.(string))
		var skip json.RawMessage
		dec.Decode(&skip)
	}
	want := "id protocol target_addr public_url status created_at last_active connections redirect_http " +
		"transport reachable reach_check_at bytes_used expires_at traffic_limit_bytes is_guest is_public limit_indicators"
	if got := strings.Join(keys, " "); got != want {
		t.Fatalf("guest tunnel keys:\n got %s\nwant %s", got, want)
	}
}

func TestDataPlaneAuth(t *testing.T) {
	good := dataPlaneAuth("k", "t1")
	if len(good) != 64 || strings.ToLower(good) != good {
		t.Fatalf("auth %q is not 64 lower-case hex digits", good)
	}
	cases := []struct {
		secret, auth string
		want         bool
	}{
		{"", "", true},
		{"", "anything", true},
		{"k", good, true},
		{"k", dataPlaneAuth("k", "t2"), false},
		{"k", "", false},
		{"k", "zz", false},
	}
	for _, c := range cases {
		if got := dataPlaneAuthOK(c.secret, "t1", c.auth); got != c.want {
			t.Errorf("secret %q auth %q: %v, want %v", c.secret, c.auth, got, c.want)
		}
	}
}

// clientRecord seals a record the way the client does: counter nonce (16 zero
// bytes and the big-endian counter), header and body as separate writes.
func clientRecord(t *testing.T, w io.Writer, psk, tunnelID string, counter uint64, plain []byte) {
	key := sha256.Sum256([]byte(psk + tunnelID))
	aead, err := chacha20poly1305.NewX(key[:])
	if err != nil {
		t.Fatal(err)
	}
	nonce := make([]byte, 24)
	binary.BigEndian.PutUint64(nonce[16:], counter)
	sealed := aead.Seal(nil, nonce, plain, nil)
	hdr := make([]byte, 4, 28)
	binary.BigEndian.PutUint32(hdr, uint32(len(sealed)))
	w.Write(append(hdr, nonce...))
	w.Write(sealed)
}

func TestEncryptedRecordsCarryPackets(t *testing.T) {
	var wire bytes.Buffer
	clientRecord(t, &wire, "psk", "t1", 0, []byte{0, 5})
	clientRecord(t, &wire, "psk", "t1", 1, []byte("hello"))
	aead, _ := newStreamAEAD("psk", "t1")
	got, err := readUDPPacket(&recordReader{r: &wire, aead: aead})
	if err != nil || string(got) != "hello" {
		t.Fatalf("packet from client records: %q, %v", got, err)
	}

	// Relay to client: the length and the payload are records of their own,
	// which the client reads one per read.
	var out bytes.Buffer
	if err := writeUDPPacket(&recordWriter{w: &out, aead: aead}, []byte("world")); err != nil {
		t.Fatal(err)
	}
	var plains []string
	for out.Len() > 0 {
		hdr := out.Next(28)
		sealed := out.Next(int(binary.BigEndian.Uint32(hdr[:4])))
		plain, err := aead.Open(nil, hdr[4:], sealed, nil)
		if err != nil {
			t.Fatalf("relay record does not open: %v", err)
		}
		plains = append(plains, string(plain))
	}
	if len(plains) != 2 || plains[0] != "\x00\x05" || plains[1] != "world" {
		t.Fatalf("relay records %q, want length and payload apart", plains)
	}

	// Another tunnel's key, or a flipped bit, does not open.
	var wrong bytes.Buffer
	clientRecord(t, &wrong, "psk", "t2", 0, []byte{0, 1})
	if _, err := (&recordReader{r: &wrong, aead: aead}).Read(make([]byte, 10)); err == nil {
		t.Fatal("record of another tunnel opened")
	}
}

func mustURL(t *testing.T, s string) *url.URL {
	u, err := url.Parse(s)
	if err != nil {
		t.Fatal(err)
	}
	return u
}

// The fault hooks write what a client must refuse: each case's bytes, read
// the way the client reads them, fail in the named way.
func TestUDPFaultsWriteWhatTheyName(t *testing.T) {
	aead, _ := newStreamAEAD("psk", "t1")
	cases := []struct {
		kind      string
		encrypted bool
		check     func(wire []byte) string
	}{
		{udpFaultZero, false, func(w []byte) string {
			if !bytes.Equal(w, []byte{0, 0}) {
				return fmt.Sprintf("plain zero packet is % x", w)
			}
			return ""
		}},
		{udpFaultZero, true, func(w []byte) string {
			plain, err := aead.Open(nil, w[4:28], w[28:], nil)
			if err != nil || !bytes.Equal(plain, []byte{0, 0}) {
				return fmt.Sprintf("encrypted zero packet opens to % x, %v", plain, err)
			}
			return ""
		}},
		{udpFaultTamper, true, func(w []byte) string {
			if int(binary.BigEndian.Uint32(w[:4])) != len(w)-28 {
				return "tampered record's length does not match its body"
			}
			if _, err := aead.Open(nil, w[4:28], w[28:], nil); err == nil {
				return "tampered record opened"
			}
			return ""
		}},
		{udpFaultOversize, true, func(w []byte) string {
			if len(w) != 28 || binary.BigEndian.Uint32(w[:4]) != 65552 {
				return fmt.Sprintf("oversized record header is % x", w)
			}
			return ""
		}},
	}
	for _, c := range cases {
		var wire bytes.Buffer
		var a cipher.AEAD
		if c.encrypted {
			a = aead
		}
		if err := writeFaultyPacket(c.kind, &wire, a); err != nil {
			t.Fatalf("%s: %v", c.kind, err)
		}
		if msg := c.check(wire.Bytes()); msg != "" {
			t.Errorf("%s (encrypted %v): %s", c.kind, c.encrypted, msg)
		}
	}
	if writeFaultyPacket("unknown", io.Discard, nil) == nil {
		t.Error("an unknown fault was written")
	}
}
