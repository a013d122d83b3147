//go:build !tshooks

package main

import "tailscale.com/tsnet"

// Built against the plain library (as for the unit tests): no host hooks,
// and no TsSetHostHooks for the kernel to find.
func installHostHooks(srv *tsnet.Server, sink uint64) {}
