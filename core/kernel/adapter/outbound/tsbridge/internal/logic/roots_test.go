package logic

import (
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"math/big"
	"net"
	"net/netip"
	"os"
	"strings"
	"syscall"
	"testing"
	"time"

	"tailscale.com/health"
	"tailscale.com/net/tlsdial"
	"tailscale.com/util/eventbus"
)

type testCA struct {
	der  []byte
	cert *x509.Certificate
	key  *ecdsa.PrivateKey
}

func newCA(t *testing.T, name string) testCA {
	t.Helper()
	key, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		t.Fatal(err)
	}
	tmpl := &x509.Certificate{
		SerialNumber: big.NewInt(1), Subject: pkix.Name{CommonName: name},
		NotBefore: time.Now().Add(-time.Hour), NotAfter: time.Now().Add(time.Hour),
		IsCA: true, BasicConstraintsValid: true, KeyUsage: x509.KeyUsageCertSign,
	}
	der, err := x509.CreateCertificate(rand.Reader, tmpl, tmpl, &key.PublicKey, key)
	if err != nil {
		t.Fatal(err)
	}
	cert, err := x509.ParseCertificate(der)
	if err != nil {
		t.Fatal(err)
	}
	return testCA{der, cert, key}
}

// A server certificate the CA signed for host and ip.
func (ca testCA) leaf(t *testing.T, host string, ip netip.Addr) tls.Certificate {
	t.Helper()
	key, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		t.Fatal(err)
	}
	tmpl := &x509.Certificate{
		SerialNumber: big.NewInt(2), Subject: pkix.Name{CommonName: host},
		NotBefore: time.Now().Add(-time.Hour), NotAfter: time.Now().Add(time.Hour),
		DNSNames: []string{host}, IPAddresses: []net.IP{ip.AsSlice()},
		ExtKeyUsage: []x509.ExtKeyUsage{x509.ExtKeyUsageServerAuth},
	}
	der, err := x509.CreateCertificate(rand.Reader, tmpl, ca.cert, &key.PublicKey, ca.key)
	if err != nil {
		t.Fatal(err)
	}
	return tls.Certificate{Certificate: [][]byte{der}, PrivateKey: key}
}

// The TLS configuration the library makes for a node whose kernel handed
// over roots (DER one after another), as it does for its control and relay
// connections; each node has a health tracker of its own.
func nodeTLS(t *testing.T, roots []byte) *tls.Config {
	t.Helper()
	certs, err := NodeConfig{Dir: "/s", Roots: roots}.Check()
	if err != nil {
		t.Fatal(err)
	}
	return tlsdial.Config(health.NewTracker(eventbus.New()), &tls.Config{RootCAs: RootPool(certs)})
}

// A local socket pair: unlike net.Pipe it buffers, so the client's alert
// does not wait on the server's last handshake record.
func socketPair(t *testing.T) (net.Conn, net.Conn) {
	t.Helper()
	fds, err := syscall.Socketpair(syscall.AF_UNIX, syscall.SOCK_STREAM|syscall.SOCK_CLOEXEC, 0)
	if err != nil {
		t.Fatal(err)
	}
	var conns [2]net.Conn
	for i, fd := range fds {
		f := os.NewFile(uintptr(fd), "pair")
		conns[i], err = net.FileConn(f)
		f.Close()
		if err != nil {
			t.Fatal(err)
		}
	}
	return conns[0], conns[1]
}

// A handshake over a local socket pair; the client's error.
func handshake(t *testing.T, client *tls.Config, serverName string, cert tls.Certificate) error {
	t.Helper()
	c, s := socketPair(t)
	defer c.Close()
	defer s.Close()
	deadline := time.Now().Add(10 * time.Second)
	c.SetDeadline(deadline)
	s.SetDeadline(deadline)
	go func() {
		srv := tls.Server(s, &tls.Config{Certificates: []tls.Certificate{cert}})
		srv.Handshake()
		srv.Close()
	}()
	cfg := client.Clone()
	cfg.ServerName = serverName
	return tls.Client(c, cfg).Handshake()
}

func TestEachNodeTrustsOnlyItsOwnExtraRoots(t *testing.T) {
	private, other := newCA(t, "private"), newCA(t, "other")
	hubIP := netip.MustParseAddr("198.18.0.1")
	cert := private.leaf(t, "control.test", hubIP)
	// Made first: a node made later must not trust what this one does.
	withPrivate := nodeTLS(t, private.der)
	cases := []struct {
		name       string
		client     *tls.Config
		serverName string
		want       string // "" for accepted
	}{
		{"the node's private CA, by name", withPrivate, "control.test", ""},
		{"the node's private CA, by address", withPrivate, hubIP.String(), ""},
		{"the private CA among the kernel's others", nodeTLS(t, append(other.der, private.der...)), "control.test", ""},
		{"the node's CA, but another host's name", withPrivate, "other.test", "not other.test"},
		{"a second node without extra roots", nodeTLS(t, nil), "control.test", "unknown authority"},
		{"a second node with another CA only", nodeTLS(t, other.der), "control.test", "unknown authority"},
	}
	for _, tc := range cases {
		t.Run(tc.name, func(t *testing.T) {
			err := handshake(t, tc.client, tc.serverName, cert)
			if tc.want == "" {
				if err != nil {
					t.Fatalf("refused: %v", err)
				}
				return
			}
			if err == nil || !strings.Contains(err.Error(), tc.want) {
				t.Fatalf("got %v, want an error with %q", err, tc.want)
			}
		})
	}
	// The nodes' roots never became the process's.
	leaf, err := x509.ParseCertificate(cert.Certificate[0])
	if err != nil {
		t.Fatal(err)
	}
	if _, err := leaf.Verify(x509.VerifyOptions{DNSName: "control.test"}); err == nil {
		t.Fatal("the process's roots trust the private CA")
	}
}
