package main

import (
	"encoding/json"
	"time"
)

// Wire records of the API and of the control WebSocket. Field order is the
// order in which encoding/json writes the keys.

type TunnelCreateRequest struct {
	Protocol              string `json:"protocol"`
	TargetAddr            string `json:"target_addr"`
	UserID                string `json:"user_id"`
	RedirectHTTP          *bool  `json:"redirect_http,omitempty"`
	TLSInsecureSkipVerify *bool  `json:"tls_insecure_skip_verify,omitempty"`
	TLSServerName         string `json:"tls_server_name,omitempty"`
	DisableSPAShim        *bool  `json:"disable_spa_shim,omitempty"`
	IsPublic              *bool  `json:"is_public,omitempty"`
}

type Tunnel struct {
	ID                    string           `json:"id"`
	UserID                int64            `json:"user_id,omitempty"`
	OwnerLogin            string           `json:"owner_login,omitempty"`
	Protocol              string           `json:"protocol"`
	TargetAddr            string           `json:"target_addr"`
	PublicURL             string           `json:"public_url"`
	Status                string           `json:"status"`
	CreatedAt             time.Time        `json:"created_at"`
	LastActive            time.Time        `json:"last_active"`
	Connections           int              `json:"connections"`
	RedirectHTTP          bool             `json:"redirect_http"`
	Transport             string           `json:"transport,omitempty"`
	TLSInsecureSkipVerify bool             `json:"tls_insecure_skip_verify,omitempty"`
	TLSServerName         string           `json:"tls_server_name,omitempty"`
	DisableSPAShim        bool             `json:"disable_spa_shim,omitempty"`
	Reachable             bool             `json:"reachable"`
	ReachCheckAt          time.Time        `json:"reach_check_at"`
	BytesUsed             int64            `json:"bytes_used"`
	ExpiresAt             time.Time        `json:"expires_at"`
	TrafficLimitBytes     int64            `json:"traffic_limit_bytes"`
	IsGuest               bool             `json:"is_guest,omitempty"`
	IsPublic              bool             `json:"is_public"`
	LimitIndicators       *LimitIndicators `json:"limit_indicators,omitempty"`
}

type TunnelListResponse struct {
	Exists  bool     `json:"exists"`
	Status  string   `json:"status,omitempty"`
	Tunnels []Tunnel `json:"tunnels"`
	Count   int      `json:"count"`
	Total   int64    `json:"total"`
}

type LimitIndicators struct {
	AsOf          time.Time                   `json:"as_of"`
	Lifetime      LifetimeLimitIndicator      `json:"lifetime"`
	Traffic       TrafficLimitIndicator       `json:"traffic"`
	MonthlyEgress MonthlyEgressLimitIndicator `json:"monthly_egress"`
	HTTPRPM       HTTPRPMLimitIndicator       `json:"http_rpm"`
}

type LifetimeLimitIndicator struct {
	State            string     `json:"state"`
	UsedSeconds      *int64     `json:"used_seconds"`
	RemainingSeconds *int64     `json:"remaining_seconds"`
	TotalSeconds     *int64     `json:"total_seconds"`
	ResetAt          *time.Time `json:"reset_at"`
}

type TrafficLimitIndicator struct {
	State          string `json:"state"`
	UsedBytes      *int64 `json:"used_bytes"`
	RemainingBytes *int64 `json:"remaining_bytes"`
	TotalBytes     *int64 `json:"total_bytes"`
}

type MonthlyEgressLimitIndicator struct {
	State          string     `json:"state"`
	UsedBytes      *int64     `json:"used_bytes"`
	RemainingBytes *int64     `json:"remaining_bytes"`
	TotalBytes     *int64     `json:"total_bytes"`
	ResetAt        *time.Time `json:"reset_at"`
}

type HTTPRPMLimitIndicator struct {
	State             string     `json:"state"`
	UsedRequests      *int64     `json:"used_requests"`
	RemainingRequests *int64     `json:"remaining_requests"`
	TotalRequests     *int64     `json:"total_requests"`
	ResetAt           *time.Time `json:"reset_at"`
}

type Envelope struct {
	Type    string          `json:"type"`
	Payload json.RawMessage `json:"payload,omitempty"`
}

type ErrorPayload struct {
	Message string `json:"message"`
}

type LifecycleEventPayload struct {
	TunnelID  string `json:"tunnel_id"`
	Status    string `json:"status,omitempty"`
	PublicURL string `json:"public_url,omitempty"`
	Reason    string `json:"reason,omitempty"`
}

func envelope(typ string, payload any) []byte {
	env := Envelope{Type: typ}
	if payload != nil {
		raw, err := json.Marshal(payload)
		if err == nil {
			env.Payload = raw
		}
	}
	b, _ := json.Marshal(env)
	return b
}

func int64p(v int64) *int64 { return &v }

// limitIndicatorsFor gives guest tunnels lifetime and traffic figures and
// leaves the counters the relay does not track absent (null).
func limitIndicatorsFor(t *Tunnel, now time.Time) *LimitIndicators {
	li := &LimitIndicators{AsOf: now}
	li.Lifetime.State = "unlimited"
	li.Traffic.State = "unlimited"
	li.MonthlyEgress.State = "unknown"
	li.HTTPRPM.State = "unknown"
	if !t.ExpiresAt.IsZero() {
		total := int64(t.ExpiresAt.Sub(t.CreatedAt).Seconds())
		used := int64(now.Sub(t.CreatedAt).Seconds())
		li.Lifetime.State = "ok"
		li.Lifetime.UsedSeconds = int64p(used)
		li.Lifetime.RemainingSeconds = int64p(total - used)
		li.Lifetime.TotalSeconds = int64p(total)
		reset := t.ExpiresAt
		li.Lifetime.ResetAt = &reset
	}
	if t.TrafficLimitBytes > 0 {
		li.Traffic.State = "ok"
		li.Traffic.UsedBytes = int64p(t.BytesUsed)
		li.Traffic.RemainingBytes = int64p(t.TrafficLimitBytes - t.BytesUsed)
		li.Traffic.TotalBytes = int64p(t.TrafficLimitBytes)
	}
	return li
}
