#pragma once

#include <QByteArray>

// The "start" line of the HTTPS - 443 TCP preset with management port 7505, remote host
// 1.2.3.4, CA /tmp/ca/x.crt and auto-reconnect on, as the service must receive it.
inline const QByteArray httpsStartLine =
    R"({"command":"start","config":[{"remotes":["1.2.3.4 443 tcp"]},{"dev":"tun"},{"client":""},)"
    R"({"resolv-retry":"infinite"},{"nobind":""},{"persist-key":""},{"ns-cert-type":"server"},{"comp-lzo":""},)"
    R"({"verb":"3"},{"reneg-sec":"0"},{"mssfix":"1400"},{"route-delay":"2"},{"redirect-gateway":""},)"
    R"({"auth-user-pass":""},{"hand-window":"10"},{"block-outside-dns":""},{"auth":"SHA256"},)"
    R"({"cipher":"AES-256-CBC"},{"keysize":"256"},)"
    R"({"tls-cipher":"TLS-DHE-RSA-WITH-AES-256-CBC-SHA:TLS-DHE-DSS-WITH-AES-256-CBC-SHA:TLS-RSA-WITH-AES-256-CBC-SHA"},)"
    R"({"connect-retry":"2"},{"connect-timeout":"5"},{"connect-retry-max":"3"},{"management":"127.0.0.1 7505"},)"
    R"({"management-client":""},{"management-query-passwords":""},{"management-hold":""},)"
    R"({"ca":"\"/tmp/ca/x.crt\""}],"tapkivo":true})";


