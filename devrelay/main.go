// Command devrelay is the development relay for the quorvantis client: a
// small server on loopback that speaks the relay's side of every exchange
// (API, control and data-plane WebSockets, public listeners per tunnel), so
// that the client can be tried and tested end to end. See README.md.
package main

import (
	"context"
	"crypto/tls"
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"log"
	"net"
	"net/http"
	"os"
	"os/signal"
	"strconv"
	"strings"
	"syscall"
	"time"
)

// transportStarter starts a further listener (QUIC, DTLS) once the API is up,
// records its ports in info and returns what stops it.
type transportStarter func(r *Relay, info map[string]any) (io.Closer, error)

// extraTransports are started in order after the API and admin listeners.
var extraTransports []transportStarter

var (
	flagHost          = flag.String("host", "127.0.0.1", "address of every listener (API, admin, public); keep it on loopback")
	flagPort          = flag.Int("port", 8080, "API and WebSocket port (0 = ephemeral)")
	flagAdminPort     = flag.Int("admin-port", 0, "admin API port (0 = ephemeral)")
	flagTLSDir        = flag.String("tls-dir", "", "write a throw-away CA (ca.pem) and server certificate into this folder and serve HTTPS and WSS")
	flagUsers         = flag.String("users", "dev:dev-password", "comma-separated login:password pairs; user ids count from 1")
	flagAgentToken    = flag.String("agent-token", "qv_devrelay_local_agent_token", "agent token issued to the first user at start (must begin with qv_)")
	flagTokenSecret   = flag.String("token-secret", "", "HMAC key of signed three-part tokens (random when empty)")
	flagDPSecret      = flag.String("dp-secret", "", "when set, data-plane auth must be hex HMAC-SHA256 of the tunnel id keyed with it")
	flagPSK           = flag.String("psk", "", "pre-shared key: reverse-mode UDP streams carry encrypted records")
	flagKAInterval    = flag.Duration("keepalive-interval", 10*time.Second, "multiplexer keepalive (NOP) interval")
	flagKATimeout     = flag.Duration("keepalive-timeout", 60*time.Second, "multiplexer keepalive timeout: a silent client's session is closed after it")
	flagSessionWait   = flag.Duration("session-wait", 10*time.Second, "how long a public connection waits for a data-plane session")
	flagSetupTimeout  = flag.Duration("setup-timeout", 30*time.Second, "how long a stream waits for the client's setup reply or preface")
	flagUDPIdle       = flag.Duration("udp-idle", 60*time.Second, "idle time after which a public UDP flow is closed")
	flagGuestTTL      = flag.Duration("guest-ttl", 24*time.Hour, "lifetime shown for guest tunnels")
	flagGuestTraffic  = flag.Int64("guest-traffic-limit", 1<<30, "traffic limit shown for guest tunnels, bytes")
	flagPrintUsageOff = flag.Bool("quiet", false, "print only the JSON line on standard output")
)

func parseUsers(list string) ([]devUser, error) {
	var users []devUser
	for i, pair := range strings.Split(list, ",") {
		login, password, ok := strings.Cut(strings.TrimSpace(pair), ":")
		if !ok || login == "" || password == "" {
			return nil, fmt.Errorf("-users: %q is not login:password", pair)
		}
		users = append(users, devUser{ID: int64(i + 1), Login: login, Password: password})
	}
	return users, nil
}

func main() {
	flag.Parse()
	logger := log.New(os.Stderr, "devrelay: ", log.LstdFlags|log.Lmicroseconds)
	logf := logger.Printf
	fail := func(format string, args ...any) {
		fmt.Fprintf(os.Stderr, "devrelay: "+format+"\n", args...)
		os.Exit(1)
	}

	users, err := parseUsers(*flagUsers)
	if err != nil {
		fmt.Fprintln(os.Stderr, "devrelay:", err)
		os.Exit(2)
	}
	if *flagAgentToken != "" && !strings.HasPrefix(*flagAgentToken, agentTokenPrefix) {
		fmt.Fprintf(os.Stderr, "devrelay: -agent-token must begin with %s\n", agentTokenPrefix)
		os.Exit(2)
	}
	secret := []byte(*flagTokenSecret)
	if len(secret) == 0 {
		secret = []byte(randomHex(32))
	}
	relay, err := NewRelay(Options{
		Host:              *flagHost,
		Users:             users,
		AgentToken:        *flagAgentToken,
		TokenSecret:       secret,
		DPSecret:          *flagDPSecret,
		PSK:               *flagPSK,
		KeepAliveInterval: *flagKAInterval,
		KeepAliveTimeout:  *flagKATimeout,
		SessionWait:       *flagSessionWait,
		SetupTimeout:      *flagSetupTimeout,
		UDPIdle:           *flagUDPIdle,
		GuestTTL:          *flagGuestTTL,
		GuestTrafficLimit: *flagGuestTraffic,
	}, logf)
	if err != nil {
		fail("%v", err)
	}
	if err := (muxConfig{KeepAliveInterval: *flagKAInterval, KeepAliveTimeout: *flagKATimeout,
		MaxFrameSize: 1, MaxReceiveBuffer: 1, AcceptBacklog: 1}).validate(); err != nil {
		fmt.Fprintln(os.Stderr, "devrelay: -keepalive-interval/-keepalive-timeout:", err)
		os.Exit(2)
	}

	apiLn, err := net.Listen("tcp", net.JoinHostPort(*flagHost, strconv.Itoa(*flagPort)))
	if err != nil {
		fail("API listener: %v", err)
	}
	adminLn, err := net.Listen("tcp", net.JoinHostPort(*flagHost, strconv.Itoa(*flagAdminPort)))
	if err != nil {
		fail("admin listener: %v", err)
	}
	apiPort := apiLn.Addr().(*net.TCPAddr).Port
	adminPort := adminLn.Addr().(*net.TCPAddr).Port

	scheme, caFile := "http", ""
	if *flagTLSDir != "" {
		caFile, err = relay.tls.writeTo(*flagTLSDir)
		if err != nil {
			fail("TLS material: %v", err)
		}
		relay.https = true
		scheme = "https"
		apiLn = tls.NewListener(apiLn, relay.TLSConfig())
	}
	apiURL := scheme + "://" + net.JoinHostPort(*flagHost, strconv.Itoa(apiPort))
	adminURL := "http://" + net.JoinHostPort(*flagHost, strconv.Itoa(adminPort))
	info := map[string]any{
		"api_url":     apiURL,
		"host":        *flagHost,
		"port":        apiPort,
		"admin_url":   adminURL,
		"admin_port":  adminPort,
		"tls":         relay.https,
		"ca_file":     caFile,
		"login":       users[0].Login,
		"password":    users[0].Password,
		"agent_token": *flagAgentToken,
		"pid":         os.Getpid(),
	}

	apiSrv := &http.Server{Handler: relay.Handler(), ReadHeaderTimeout: 10 * time.Second, ErrorLog: logger}
	adminSrv := &http.Server{Handler: relay.AdminHandler(info), ReadHeaderTimeout: 10 * time.Second, ErrorLog: logger}
	go func() {
		if err := apiSrv.Serve(apiLn); err != nil && err != http.ErrServerClosed {
			fail("API server: %v", err)
		}
	}()
	go func() {
		if err := adminSrv.Serve(adminLn); err != nil && err != http.ErrServerClosed {
			fail("admin server: %v", err)
		}
	}()

	var closers []io.Closer
	for _, start := range extraTransports {
		c, err := start(relay, info)
		if err != nil {
			fail("%v", err)
		}
		if c != nil {
			closers = append(closers, c)
		}
	}

	line, _ := json.Marshal(info)
	os.Stdout.Write(append(line, '\n'))
	if !*flagPrintUsageOff {
		printUsage(os.Stdout, apiURL, adminURL, caFile, users[0], *flagAgentToken)
	}
	logf("listening on %s (admin %s)", apiURL, adminURL)

	sig := make(chan os.Signal, 1)
	signal.Notify(sig, os.Interrupt, syscall.SIGTERM)
	<-sig
	logf("stopping")
	ctx, cancel := context.WithTimeout(context.Background(), 2*time.Second)
	defer cancel()
	for _, c := range closers {
		c.Close()
	}
	for _, t := range relay.tunnelList() {
		relay.removeTunnel(t.id(), "relay stopping", false)
	}
	apiSrv.Shutdown(ctx)
	adminSrv.Shutdown(ctx)
}

func printUsage(w io.Writer, apiURL, adminURL, caFile string, user devUser, agentToken string) {
	server := ""
	if apiURL != "http://127.0.0.1:8080" {
		server = " --server " + apiURL
	}
	var b strings.Builder
	fmt.Fprintf(&b, "\nquorvantis development relay (for trying the client on this machine; not a production server)\n\n")
	fmt.Fprintf(&b, "  API and WebSocket   %s\n", apiURL)
	fmt.Fprintf(&b, "  admin API           %s   (test hooks: devrelay/README.md)\n", adminURL)
	fmt.Fprintf(&b, "  login / password    %s / %s\n", user.Login, user.Password)
	if agentToken != "" {
		fmt.Fprintf(&b, "  agent token         %s\n", agentToken)
	}
	if caFile != "" {
		fmt.Fprintf(&b, "  CA certificate      %s   (export SSL_CERT_FILE=%s)\n", caFile, caFile)
	}
	fmt.Fprintf(&b, "\nTry it with a web service on port 3000, in another terminal:\n")
	if agentToken != "" {
		fmt.Fprintf(&b, "  quorvantis http 3000%s --token %s\n", server, agentToken)
	}
	fmt.Fprintf(&b, "  quorvantis http 3000%s --login %s --pass %s\n", server, user.Login, user.Password)
	fmt.Fprintf(&b, "  quorvantis tcp 5432%s          (guest tunnel, no credentials)\n", server)
	if agentToken != "" {
		fmt.Fprintf(&b, "  quorvantis config add-authtoken %s   (then: quorvantis http 3000%s)\n", agentToken, server)
	}
	fmt.Fprintf(&b, "Each tunnel gets a public port on this machine; the client prints its URL.\nPress Ctrl+C to stop the relay.\n")
	io.WriteString(w, b.String())
}
