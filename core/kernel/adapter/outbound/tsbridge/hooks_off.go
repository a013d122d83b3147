//go:build !tshooks

package main

/*
#include "tsbridge.h"
*/
import "C"

import "tailscale.com/tsnet"

// Built against the plain library (as for the unit tests): its UDP sockets,
// relay dials and lookups have no seams to hand to the kernel.
func installHostHooks(srv *tsnet.Server, sink uint64) {}

//export TsHostHooks
func TsHostHooks() C.int { return 0 }
