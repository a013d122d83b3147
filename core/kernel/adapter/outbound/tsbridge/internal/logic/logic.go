// Package logic holds the bridge's decisions that need neither cgo nor the
// library's running node, so that they can be tested on their own.
package logic

import (
	"crypto/x509"
	"encoding/binary"
	"errors"
	"fmt"
	"net/netip"
	"slices"
	"strings"
)

// The longest settings a node takes; longer ones are refused by length,
// never repeated in the error.
const (
	MaxHostname   = 255
	MaxControlURL = 2048
	MaxAuthKey    = 4096
	MaxDir        = 4096
)

// NodeConfig is a node's settings as the kernel hands them over.
type NodeConfig struct {
	Dir, Hostname, AuthKey, ControlURL string
	Ephemeral                          bool
	Roots                              []byte // DER certificates one after another
}

// Check refuses settings no node should get and returns the roots.
func (c NodeConfig) Check() ([]*x509.Certificate, error) {
	for _, f := range []struct {
		name, value string
		most        int
	}{
		{"hostname", c.Hostname, MaxHostname},
		{"control-url", c.ControlURL, MaxControlURL},
		{"auth-key", c.AuthKey, MaxAuthKey},
		{"state-dir", c.Dir, MaxDir},
	} {
		if len(f.value) > f.most {
			return nil, fmt.Errorf("tailscale: %s is %d bytes long, more than %d", f.name, len(f.value), f.most)
		}
		for i := 0; i < len(f.value); i++ {
			if f.value[i] < 0x20 || f.value[i] == 0x7f {
				return nil, fmt.Errorf("tailscale: %s holds a control character", f.name)
			}
		}
	}
	if c.Dir == "" {
		return nil, errors.New("tailscale: the node has no state folder")
	}
	if len(c.Roots) == 0 {
		return nil, nil
	}
	roots, err := x509.ParseCertificates(c.Roots)
	if err != nil {
		return nil, fmt.Errorf("tailscale: the extra roots: %w", err)
	}
	return roots, nil
}

// RootPool is the pool of a node's extra roots, nil when there are none
// (the node then trusts what the library trusts by itself). Each node gets
// a pool of its own, so no node's roots reach another's or the process's.
func RootPool(roots []*x509.Certificate) *x509.CertPool {
	if len(roots) == 0 {
		return nil
	}
	pool := x509.NewCertPool()
	for _, cert := range roots {
		pool.AddCert(cert)
	}
	return pool
}

// LocalFor picks the node's own address of remote's family; an invalid
// address when the node has none of that family yet.
func LocalFor(ip4, ip6 netip.Addr, remote netip.Addr) netip.Addr {
	if remote.Unmap().Is4() {
		return ip4
	}
	return ip6
}

// ParseRemote reads a dial's "ip:port".
func ParseRemote(text string) (netip.AddrPort, error) {
	ap, err := netip.ParseAddrPort(text)
	if err != nil {
		return netip.AddrPort{}, fmt.Errorf("tailscale: dial %s: not an ip address and port", text)
	}
	return netip.AddrPortFrom(ap.Addr().Unmap(), ap.Port()), nil
}

// WithCause adds what the node last reported as wrong to an error that
// would otherwise read as a bare time-out; causes already in it are not
// repeated.
func WithCause(err error, causes ...string) error {
	if err == nil {
		return nil
	}
	text := err.Error()
	var extra []string
	for _, c := range causes {
		if c == "" || strings.Contains(text, c) || slices.Contains(extra, c) {
			continue
		}
		extra = append(extra, c)
	}
	if len(extra) == 0 {
		return err
	}
	return fmt.Errorf("%w: %s", err, strings.Join(extra, "; "))
}

// HeaderLen is the size of the head each datagram on the local pair starts
// with: its peer's family (4 or 6), sixteen address bytes and the port,
// big-endian.
const HeaderLen = 19

// PutHeader writes ap's head into b (at least HeaderLen bytes).
func PutHeader(b []byte, ap netip.AddrPort) {
	a := ap.Addr()
	b[0] = 6
	if a.Is4() || a.Is4In6() {
		b[0] = 4
	}
	a16 := a.As16()
	copy(b[1:17], a16[:])
	binary.BigEndian.PutUint16(b[17:19], ap.Port())
}

// ParseHeader reads the head of a datagram; false for one that has none.
func ParseHeader(b []byte) (netip.AddrPort, bool) {
	if len(b) < HeaderLen || (b[0] != 4 && b[0] != 6) {
		return netip.AddrPort{}, false
	}
	a := netip.AddrFrom16([16]byte(b[1:17]))
	if b[0] == 4 {
		if !a.Is4In6() {
			return netip.AddrPort{}, false
		}
		a = a.Unmap()
	}
	return netip.AddrPortFrom(a, binary.BigEndian.Uint16(b[17:19])), true
}

// RunWait follows a node's notifications until it runs. Login errors are
// reported once by the backend, so the last one is kept for a later wait
// that finds the node still needing login.
type RunWait struct {
	LastErr string
}

// Step reads one notification (state empty when it names none); done when
// the wait is over, with err set when it failed.
func (w *RunWait) Step(state string, errMsg *string) (done bool, err error) {
	if errMsg != nil {
		w.LastErr = *errMsg
		return true, errors.New(*errMsg)
	}
	switch state {
	case "":
		return false, nil
	case "Running":
		w.LastErr = ""
		return true, nil
	case "NeedsLogin":
		if w.LastErr != "" {
			return true, errors.New(w.LastErr)
		}
		return false, nil
	case "NoState", "Starting":
		return false, nil
	}
	return true, fmt.Errorf("tailscale: node is %s", state)
}

// Peer is what the first dial reads of a peer of the node.
type Peer struct {
	IPs    []netip.Addr
	Routes []netip.Prefix // the subnets it is the primary router of
	Exit   bool           // the node's exit node now
}

// Carrier names the peer whose tunnel carries packets to dst: the peer
// that has dst as its own address, the one that routes a subnet holding
// it, else the exit node for an address outside the tailnet. False when
// none does (yet).
func Carrier(dst netip.Addr, inTailnet bool, peers []Peer) (netip.Addr, bool) {
	dst = dst.Unmap()
	for _, p := range peers {
		if slices.Contains(p.IPs, dst) && len(p.IPs) > 0 {
			return p.IPs[0], true
		}
	}
	best, bits := netip.Addr{}, -1
	for _, p := range peers {
		for _, r := range p.Routes {
			if r.Bits() > 0 && r.Contains(dst) && r.Bits() > bits && len(p.IPs) > 0 {
				best, bits = p.IPs[0], r.Bits()
			}
		}
	}
	if bits >= 0 {
		return best, true
	}
	if inTailnet {
		return netip.Addr{}, false
	}
	for _, p := range peers {
		if p.Exit && len(p.IPs) > 0 {
			return p.IPs[0], true
		}
	}
	return netip.Addr{}, false
}

// ControlError reads the backend's line about an error it got from the
// coordination server (the only place it says so for a node that resumed
// its login); its text, and whether the line was one.
func ControlError(line string) (string, bool) {
	const mark = "Received error: "
	rest, ok := strings.CutPrefix(line, mark)
	if !ok || rest == "" || rest == "EOF" {
		return "", false
	}
	return strings.TrimRight(rest, "\n"), true
}

// SelfHasPort reads a network map (as the library's debug call decodes
// it) for whether the node's own entry lists an endpoint on port.
func SelfHasPort(netmap any, port uint16) bool {
	m, _ := netmap.(map[string]any)
	self, _ := m["SelfNode"].(map[string]any)
	eps, _ := self["Endpoints"].([]any)
	for _, e := range eps {
		text, _ := e.(string)
		if ap, err := netip.ParseAddrPort(text); err == nil && ap.Port() == port && port != 0 {
			return true
		}
	}
	return false
}
