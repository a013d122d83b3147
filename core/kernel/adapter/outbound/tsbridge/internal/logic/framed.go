package logic

import (
	"errors"
	"net"
	"net/netip"
	"sync"
	"time"
)

// FramedConn is a UDP socket behind the kernel's relay: each datagram on
// the local pair carries its peer in a header. It has no local port of the
// host's that peers could reach, so it names port 0 (and the node offers
// no local endpoints for it).
type FramedConn struct {
	u     *net.UnixConn
	local net.Addr
}

// NewFramedConn takes the bridge's end u of the pair; network is "udp4" or
// "udp6".
func NewFramedConn(u *net.UnixConn, network string) *FramedConn {
	la := &net.UDPAddr{IP: net.IPv4zero}
	if network == "udp6" {
		la = &net.UDPAddr{IP: net.IPv6zero}
	}
	return &FramedConn{u: u, local: la}
}

// framePool holds buffers of a whole framed datagram.
var framePool = sync.Pool{New: func() any { b := make([]byte, HeaderLen+65535); return &b }}

func (c *FramedConn) ReadFromUDPAddrPort(p []byte) (int, netip.AddrPort, error) {
	bp := framePool.Get().(*[]byte)
	defer framePool.Put(bp)
	buf := *bp
	for {
		n, err := c.u.Read(buf)
		if err != nil {
			return 0, netip.AddrPort{}, err
		}
		from, ok := ParseHeader(buf[:n])
		if !ok {
			continue
		}
		return copy(p, buf[HeaderLen:n]), from, nil
	}
}

func (c *FramedConn) WriteToUDPAddrPort(p []byte, to netip.AddrPort) (int, error) {
	if len(p) > 65535 {
		return 0, errors.New("tailscale: datagram too long")
	}
	bp := framePool.Get().(*[]byte)
	defer framePool.Put(bp)
	buf := *bp
	PutHeader(buf, to)
	n := copy(buf[HeaderLen:], p)
	if _, err := c.u.Write(buf[:HeaderLen+n]); err != nil {
		return 0, err
	}
	return n, nil
}

func (c *FramedConn) ReadFrom(p []byte) (int, net.Addr, error) {
	n, from, err := c.ReadFromUDPAddrPort(p)
	if err != nil {
		return 0, nil, err
	}
	return n, net.UDPAddrFromAddrPort(from), nil
}

func (c *FramedConn) WriteTo(p []byte, to net.Addr) (int, error) {
	ua, ok := to.(*net.UDPAddr)
	if !ok {
		return 0, errors.New("tailscale: not a UDP address: " + to.String())
	}
	return c.WriteToUDPAddrPort(p, ua.AddrPort())
}

func (c *FramedConn) Close() error                       { return c.u.Close() }
func (c *FramedConn) LocalAddr() net.Addr                { return c.local }
func (c *FramedConn) SetDeadline(t time.Time) error      { return c.u.SetDeadline(t) }
func (c *FramedConn) SetReadDeadline(t time.Time) error  { return c.u.SetReadDeadline(t) }
func (c *FramedConn) SetWriteDeadline(t time.Time) error { return c.u.SetWriteDeadline(t) }
