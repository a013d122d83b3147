package logic

import (
	"encoding/json"
	"errors"
	"net/netip"
	"strings"
	"testing"
)

func TestCheckRefusesWhatNoNodeShouldGet(t *testing.T) {
	mb := strings.Repeat("a", 1<<20)
	ok := NodeConfig{Dir: "/home/u/state", Hostname: "laptop", ControlURL: "https://hs.example"}
	cases := []struct {
		name string
		edit func(*NodeConfig)
		want string // "" for none
	}{
		{"plain", func(*NodeConfig) {}, ""},
		{"hostname at the limit", func(c *NodeConfig) { c.Hostname = strings.Repeat("h", MaxHostname) }, ""},
		{"a megabyte hostname", func(c *NodeConfig) { c.Hostname = mb }, "tailscale: hostname is 1048576 bytes long, more than 255"},
		{"a megabyte control-url", func(c *NodeConfig) { c.ControlURL = mb }, "tailscale: control-url is 1048576 bytes long, more than 2048"},
		{"a long auth key", func(c *NodeConfig) { c.AuthKey = mb }, "tailscale: auth-key is 1048576 bytes long, more than 4096"},
		{"a line break in the hostname", func(c *NodeConfig) { c.Hostname = "a\nb" }, "tailscale: hostname holds a control character"},
		{"no state folder", func(c *NodeConfig) { c.Dir = "" }, "tailscale: the node has no state folder"},
		{"roots that are no certificates", func(c *NodeConfig) { c.Roots = []byte("not DER") }, "tailscale: the extra roots: "},
	}
	for _, tc := range cases {
		t.Run(tc.name, func(t *testing.T) {
			c := ok
			tc.edit(&c)
			_, err := c.Check()
			if tc.want == "" {
				if err != nil {
					t.Fatalf("refused: %v", err)
				}
				return
			}
			if err == nil || !strings.HasPrefix(err.Error(), tc.want) {
				t.Fatalf("got %v, want %q", err, tc.want)
			}
			if len(err.Error()) > 200 {
				t.Fatalf("the error repeats the value: %d bytes", len(err.Error()))
			}
		})
	}
}

func TestCheckReadsEveryRoot(t *testing.T) {
	c := NodeConfig{Dir: "/s", Roots: append(newCA(t, "one").der, newCA(t, "two").der...)}
	roots, err := c.Check()
	if err != nil {
		t.Fatal(err)
	}
	if len(roots) != 2 || roots[0].Subject.CommonName != "one" || roots[1].Subject.CommonName != "two" {
		t.Fatalf("roots: %v", roots)
	}
}

func TestLocalForPicksTheRemotesFamily(t *testing.T) {
	ip4, ip6 := netip.MustParseAddr("100.64.0.5"), netip.MustParseAddr("fd7a:115c:a1e0::5")
	cases := []struct {
		remote string
		ip4    netip.Addr
		want   netip.Addr
	}{
		{"100.64.0.1", ip4, ip4},
		{"::ffff:100.64.0.1", ip4, ip4},
		{"fd7a:115c:a1e0::1", ip4, ip6},
		{"100.64.0.1", netip.Addr{}, netip.Addr{}},
	}
	for _, tc := range cases {
		if got := LocalFor(tc.ip4, ip6, netip.MustParseAddr(tc.remote)); got != tc.want {
			t.Errorf("%s: got %v, want %v", tc.remote, got, tc.want)
		}
	}
}

func TestParseRemote(t *testing.T) {
	cases := []struct{ in, want, err string }{
		{"100.64.0.1:80", "100.64.0.1:80", ""},
		{"[::ffff:10.0.0.1]:53", "10.0.0.1:53", ""},
		{"[fd7a::1]:443", "[fd7a::1]:443", ""},
		{"example.com:80", "", "tailscale: dial example.com:80: not an ip address and port"},
		{"100.64.0.1", "", "tailscale: dial 100.64.0.1: not an ip address and port"},
	}
	for _, tc := range cases {
		got, err := ParseRemote(tc.in)
		if tc.err != "" {
			if err == nil || err.Error() != tc.err {
				t.Errorf("%s: got %v, want %q", tc.in, err, tc.err)
			}
			continue
		}
		if err != nil || got.String() != tc.want {
			t.Errorf("%s: got %v %v, want %s", tc.in, got, err, tc.want)
		}
	}
}

func TestWithCause(t *testing.T) {
	base := errors.New("context deadline exceeded")
	cases := []struct {
		causes []string
		want   string
	}{
		{nil, "context deadline exceeded"},
		{[]string{""}, "context deadline exceeded"},
		{[]string{"fetch control key: connection refused"}, "context deadline exceeded: fetch control key: connection refused"},
		{[]string{"cause one", "cause two", "cause one"}, "context deadline exceeded: cause one; cause two"},
		{[]string{"deadline"}, "context deadline exceeded"},
	}
	for _, tc := range cases {
		got := WithCause(base, tc.causes...)
		if got.Error() != tc.want {
			t.Errorf("%q: got %q, want %q", tc.causes, got, tc.want)
		}
		if !errors.Is(got, base) {
			t.Errorf("%q: the cause's error is lost", tc.causes)
		}
	}
	if WithCause(nil, "x") != nil {
		t.Error("no error gained a cause")
	}
}

func TestHeaderRoundTrip(t *testing.T) {
	for _, text := range []string{"100.64.0.1:53", "[fd7a:115c:a1e0::1]:65535", "0.0.0.0:0", "[::1]:1"} {
		ap := netip.MustParseAddrPort(text)
		b := make([]byte, HeaderLen)
		PutHeader(b, ap)
		got, ok := ParseHeader(b)
		if !ok || got != ap {
			t.Errorf("%s: got %v %v", text, got, ok)
		}
	}
	mapped := netip.AddrPortFrom(netip.MustParseAddr("::ffff:10.1.2.3"), 7)
	b := make([]byte, HeaderLen)
	PutHeader(b, mapped)
	if got, _ := ParseHeader(b); got.String() != "10.1.2.3:7" {
		t.Errorf("a mapped address comes back as %v", got)
	}
}

func TestHeaderRefusesWhatIsNoHeader(t *testing.T) {
	v6 := make([]byte, HeaderLen)
	PutHeader(v6, netip.MustParseAddrPort("[fd7a::1]:1"))
	v6[0] = 4 // a family of 4 over an address that is not IPv4
	cases := map[string][]byte{
		"empty":               nil,
		"short":               make([]byte, HeaderLen-1),
		"unknown family":      append([]byte{5}, make([]byte, HeaderLen-1)...),
		"family against addr": v6,
	}
	for name, b := range cases {
		if _, ok := ParseHeader(b); ok {
			t.Errorf("%s: taken as a header", name)
		}
	}
}

func TestRunWaitFollowsTheBackend(t *testing.T) {
	text := func(s string) *string { return &s }
	type note struct {
		state string
		err   *string
	}
	cases := []struct {
		name    string
		last    string // the error an earlier wait saw
		notes   []note
		done    bool
		want    string
		lastErr string
	}{
		{"runs", "", []note{{"NoState", nil}, {"Starting", nil}, {"Running", nil}}, true, "", ""},
		{"waits while it needs login", "", []note{{"NeedsLogin", nil}, {"", nil}}, false, "", ""},
		{"the login error", "", []note{{"NeedsLogin", nil}, {"", text("invalid key")}}, true, "invalid key", "invalid key"},
		{"the error seen before", "invalid key", []note{{"NeedsLogin", nil}}, true, "invalid key", "invalid key"},
		{"running clears it", "invalid key", []note{{"Running", nil}}, true, "", ""},
		{"any other state", "", []note{{"Stopped", nil}}, true, "tailscale: node is Stopped", ""},
	}
	for _, tc := range cases {
		t.Run(tc.name, func(t *testing.T) {
			w := RunWait{LastErr: tc.last}
			var done bool
			var err error
			for _, n := range tc.notes {
				if done, err = w.Step(n.state, n.err); done {
					break
				}
			}
			got := ""
			if err != nil {
				got = err.Error()
			}
			if done != tc.done || got != tc.want || w.LastErr != tc.lastErr {
				t.Fatalf("done %v err %q last %q; want %v %q %q", done, got, w.LastErr, tc.done, tc.want, tc.lastErr)
			}
		})
	}
}

func TestCarrierNamesThePeerWhoseTunnelCarriesTheDestination(t *testing.T) {
	a := func(s string) netip.Addr { return netip.MustParseAddr(s) }
	exit := Peer{IPs: []netip.Addr{a("100.64.0.1"), a("fd7a:115c:a1e0::1")}, Exit: true,
		Routes: []netip.Prefix{netip.MustParsePrefix("0.0.0.0/0"), netip.MustParsePrefix("10.91.0.0/16")}}
	router := Peer{IPs: []netip.Addr{a("100.64.0.7")}, Routes: []netip.Prefix{netip.MustParsePrefix("10.91.2.0/24")}}
	plain := Peer{IPs: []netip.Addr{a("100.64.0.9")}}
	peers := []Peer{exit, router, plain}
	cases := []struct {
		name      string
		dst       string
		inTailnet bool
		peers     []Peer
		want      string // "" for none
	}{
		{"a peer's own address", "100.64.0.9", true, peers, "100.64.0.9"},
		{"a peer's IPv6 address", "fd7a:115c:a1e0::1", true, peers, "100.64.0.1"},
		{"the narrowest subnet route", "10.91.2.5", false, peers, "100.64.0.7"},
		{"a wider subnet route", "10.91.3.5", false, peers, "100.64.0.1"},
		{"outside the tailnet: the exit node", "203.0.113.10", false, peers, "100.64.0.1"},
		{"outside, no exit node yet", "203.0.113.10", false, []Peer{router, plain}, ""},
		{"a tailnet address no peer has (yet)", "100.64.0.20", true, peers, ""},
		{"a mapped address", "::ffff:100.64.0.9", true, peers, "100.64.0.9"},
	}
	for _, tc := range cases {
		got, ok := Carrier(a(tc.dst), tc.inTailnet, tc.peers)
		if (tc.want == "") == ok || (ok && got.String() != tc.want) {
			t.Errorf("%s: got %v %v, want %q", tc.name, got, ok, tc.want)
		}
	}
}

func TestControlErrorReadsOnlyTheBackendsLine(t *testing.T) {
	cases := []struct {
		line, want string
		ok         bool
	}{
		{"Received error: fetch control key: Get \"http://198.18.0.1:9/key?v=1\": connection refused\n",
			"fetch control key: Get \"http://198.18.0.1:9/key?v=1\": connection refused", true},
		{"Received error: EOF", "", false},
		{"[v1] Received error: EOF", "", false},
		{"control: Received error: x", "", false},
		{"magicsock: derp-900 connected; connGen=1", "", false},
	}
	for _, tc := range cases {
		got, ok := ControlError(tc.line)
		if got != tc.want || ok != tc.ok {
			t.Errorf("%q: got %q %v, want %q %v", tc.line, got, ok, tc.want, tc.ok)
		}
	}
}

func TestSelfHasPort(t *testing.T) {
	var nm any
	if err := json.Unmarshal([]byte(`{"SelfNode":{"Endpoints":["198.18.0.2:37390","198.19.0.2:37390"]},"Peers":[{"Endpoints":["198.18.0.2:41000"]}]}`), &nm); err != nil {
		t.Fatal(err)
	}
	cases := []struct {
		nm   any
		port uint16
		want bool
	}{
		{nm, 37390, true},
		{nm, 36597, false}, // the last run's
		{nm, 41000, false}, // a peer's
		{nm, 0, false},
		{map[string]any{}, 37390, false},
		{nil, 37390, false},
	}
	for _, tc := range cases {
		if got := SelfHasPort(tc.nm, tc.port); got != tc.want {
			t.Errorf("port %d: got %v", tc.port, got)
		}
	}
}
