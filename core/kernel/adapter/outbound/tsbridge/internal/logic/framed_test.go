package logic

import (
	"bytes"
	"net"
	"net/netip"
	"os"
	"syscall"
	"testing"
	"time"
)

// Both ends of a local datagram pair: the bridge's as a FramedConn, the
// kernel's as a plain connection.
func framedPair(t *testing.T, network string) (*FramedConn, *net.UnixConn) {
	t.Helper()
	fds, err := syscall.Socketpair(syscall.AF_UNIX, syscall.SOCK_DGRAM|syscall.SOCK_CLOEXEC, 0)
	if err != nil {
		t.Fatal(err)
	}
	conn := func(fd int) *net.UnixConn {
		f := os.NewFile(uintptr(fd), "pair")
		defer f.Close()
		c, err := net.FileConn(f)
		if err != nil {
			t.Fatal(err)
		}
		return c.(*net.UnixConn)
	}
	fc, kernel := NewFramedConn(conn(fds[0]), network), conn(fds[1])
	t.Cleanup(func() { fc.Close(); kernel.Close() })
	fc.SetDeadline(time.Now().Add(5 * time.Second))
	kernel.SetDeadline(time.Now().Add(5 * time.Second))
	return fc, kernel
}

func TestFramedConnCarriesEachDatagramWithItsPeer(t *testing.T) {
	cases := []struct {
		name    string
		peer    string
		payload []byte
	}{
		{"IPv4", "198.18.0.1:3478", []byte("stun")},
		{"IPv6", "[2001:db8::7]:41641", []byte("wireguard")},
		{"empty", "10.0.0.1:1", nil},
		{"largest", "10.0.0.1:65535", bytes.Repeat([]byte{0xab}, 65535)},
	}
	for _, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			fc, kernel := framedPair(t, "udp4")
			peer := netip.MustParseAddrPort(c.peer)
			if n, err := fc.WriteToUDPAddrPort(c.payload, peer); err != nil || n != len(c.payload) {
				t.Fatalf("write: %d, %v", n, err)
			}
			buf := make([]byte, HeaderLen+65536)
			n, err := kernel.Read(buf)
			if err != nil {
				t.Fatal(err)
			}
			to, ok := ParseHeader(buf[:n])
			if !ok || to != peer || !bytes.Equal(buf[HeaderLen:n], c.payload) {
				t.Fatalf("the kernel got %v %v and %d bytes", to, ok, n-HeaderLen)
			}
			// The answer comes back the same way, through the net.PacketConn form.
			if _, err := kernel.Write(buf[:n]); err != nil {
				t.Fatal(err)
			}
			got := make([]byte, 65535)
			m, from, err := fc.ReadFrom(got)
			if err != nil || from.String() != net.UDPAddrFromAddrPort(peer).String() || !bytes.Equal(got[:m], c.payload) {
				t.Fatalf("read: %d from %v, %v", m, from, err)
			}
		})
	}
}

func TestFramedConnSkipsDatagramsWithoutAHead(t *testing.T) {
	fc, kernel := framedPair(t, "udp4")
	good := make([]byte, HeaderLen+2)
	PutHeader(good, netip.MustParseAddrPort("10.1.2.3:53"))
	copy(good[HeaderLen:], "ok")
	bad := append([]byte{9}, good[1:]...)
	for _, d := range [][]byte{{4, 1, 2}, bad, good} {
		if _, err := kernel.Write(d); err != nil {
			t.Fatal(err)
		}
	}
	buf := make([]byte, 100)
	n, from, err := fc.ReadFromUDPAddrPort(buf)
	if err != nil || string(buf[:n]) != "ok" || from.String() != "10.1.2.3:53" {
		t.Fatalf("read %q from %v, %v", buf[:n], from, err)
	}
}

func TestFramedConnOffersNoLocalPort(t *testing.T) {
	for network, want := range map[string]string{"udp4": "0.0.0.0:0", "udp6": "[::]:0"} {
		fc, _ := framedPair(t, network)
		if got := fc.LocalAddr().String(); got != want {
			t.Errorf("%s: local address %s, want %s", network, got, want)
		}
	}
}

func TestFramedConnRefusesWhatItCannotFrame(t *testing.T) {
	fc, _ := framedPair(t, "udp4")
	if _, err := fc.WriteToUDPAddrPort(make([]byte, 65536), netip.MustParseAddrPort("10.0.0.1:1")); err == nil {
		t.Error("a datagram longer than UDP allows was written")
	}
	if _, err := fc.WriteTo([]byte("x"), &net.TCPAddr{IP: net.IPv4(10, 0, 0, 1), Port: 1}); err == nil {
		t.Error("a datagram to a TCP address was written")
	}
}
