// http/policy.h - which HTTP requests the relay answers: the Host they name and, for
// /metrics, the address they come from.
//
// A web page that a hostile DNS name points at this machine (DNS rebinding) sends its own
// name in Host; answering only to IP literals, localhost and the configured names keeps
// such a page from reading the relay's answers. /metrics tells who connects how much, so it
// answers this host and the networks --metrics-allow names.
#pragma once

#include <cstdint>
#include <string_view>

#include "config/config.h"
#include "http/request.h"
#include "platform/socket.h"

// 0 when request r from peer is to be answered; otherwise the status to refuse it with:
// 421 when its Host is neither an IP literal, localhost nor a --server-name, 403 when it
// asks for /metrics from an address that may not read it. A request without Host (HTTP/1.0)
// names no server and passes the Host check; two Host headers do not.
uint16_t http_policy(const http_request &r, const sock_addr &peer, const relay_config &c);

// The Host check alone: host is the header's value, with or without ":port".
bool http_host_allowed(std::string_view host, const relay_config &c);

// 127.0.0.1, ::1, an address of a --metrics-allow network, or any with "any".
bool http_metrics_allowed(const sock_addr &peer, const relay_config &c);

// True when a lies in network n; an IPv4 address mapped into IPv6 (::ffff:a.b.c.d) counts
// as the IPv4 address.
bool http_in_network(const sock_addr &a, const config_network &n);
