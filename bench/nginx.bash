# Sourced by the benchmark scripts: a local nginx serving one folder on loopback, with its
# own config and prefix in a work folder.
#
#   start_nginx ROOT WORK     sets nginx_port and nginx_pid; stop_nginx ends it.
#   NGINX_PORT=N start_nginx ...   listens on N instead of a free port.
#   NGINX_ADDR=A                   listens on address A instead of 127.0.0.1.
#   NGINX_NETNS=NS                 runs in the network namespace NS (ip netns).
#   NGINX_TLS_PORT=N NGINX_CERT=F NGINX_KEY=F   also serves HTTPS (and HTTP/2, as a CDN
#                                  does) on N with that certificate.

start_nginx() {
  local root=$1 work=$2
  local nginx_bin
  nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
  [ -x "$nginx_bin" ] || { echo "nginx not found (scripts/install-deps installs nginx-light)" >&2; return 1; }
  chmod 755 "$work"   # nginx workers run unprivileged
  mkdir -p "$work/logs" "$work/tmp"
  local addr=${NGINX_ADDR:-127.0.0.1} in_ns=() tls=
  [ -z "${NGINX_NETNS:-}" ] || in_ns=(ip netns exec "$NGINX_NETNS")
  nginx_port=${NGINX_PORT:-$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')}
  if [ -n "${NGINX_TLS_PORT:-}" ]; then
    tls="    listen $addr:$NGINX_TLS_PORT ssl http2;
    ssl_certificate $NGINX_CERT;
    ssl_certificate_key $NGINX_KEY;
    ssl_session_cache shared:tls:10m;"
  fi
  cat >"$work/nginx.conf" <<CONF
daemon off;
worker_processes 2;
pid $work/nginx.pid;
error_log $work/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  client_body_temp_path $work/tmp/body;
  proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi;
  uwsgi_temp_path $work/tmp/uwsgi;
  scgi_temp_path $work/tmp/scgi;
  default_type application/octet-stream;
  # The publisher's gzip copies of the manifests go to a client that accepts gzip, as the
  # maker's guide serves them and as a CDN serves a stored encoding.
  gzip_static on;
  server {
    listen $addr:$nginx_port;
$tls    root $root;
  }
}
CONF
  "${in_ns[@]}" "$nginx_bin" -p "$work" -c "$work/nginx.conf" -e "$work/logs/error.log" &
  nginx_pid=$!
  for _ in $(seq 1 100); do
    "${in_ns[@]}" curl -s -o /dev/null "http://$addr:$nginx_port/" && return 0
    sleep 0.05
  done
  echo "nginx did not start (see $work/logs/error.log)" >&2
  return 1
}

stop_nginx() {
  if [ -n "${nginx_pid:-}" ]; then
    kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
    nginx_pid=
  fi
}
