#!/usr/bin/env bash
# Serves the demo firmware depot over HTTPS on loopback with a demo CA, and
# points the built programs at it through their build.ini.
#   demo-server.sh start [BUILD_DIR]   (default build)
#   demo-server.sh stop  [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
ACTION=${1:-start}
BUILD=$(realpath -m "${2:-build}")
DEMO=$BUILD/demo
PORT=${CALDER_DEMO_PORT:-8443}

# True when something already accepts connections on the loopback port.
port_busy() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

stop() {
  if [ -f "$DEMO/nginx.pid" ]; then
    kill "$(cat "$DEMO/nginx.pid")" 2>/dev/null || true
    rm -f "$DEMO/nginx.pid"
  fi
}

if [ "$ACTION" = stop ]; then stop; exit 0; fi

[ -d "$DEMO/www/fwdepot" ] || { echo "demo depot missing: build the project first" >&2; exit 1; }
mkdir -p "$DEMO/certs" "$DEMO/tmp"
C=$DEMO/certs
if [ ! -f "$C/server.pem" ]; then
  openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=Calder Demo CA" \
    -keyout "$C/ca.key" -out "$C/ca.pem" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout "$C/server.key" -out "$C/server.csr" 2>/dev/null
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > "$C/ext.cnf"
  openssl x509 -req -in "$C/server.csr" -CA "$C/ca.pem" -CAkey "$C/ca.key" -CAcreateserial -days 3650 \
    -extfile "$C/ext.cnf" -out "$C/server.pem" 2>/dev/null
fi

cat > "$DEMO/nginx.conf" <<CONF
daemon on;
master_process off;
pid $DEMO/nginx.pid;
error_log $DEMO/error.log;
events { worker_connections 64; }
http {
  access_log $DEMO/access.log;
  client_body_temp_path $DEMO/tmp;
  proxy_temp_path $DEMO/tmp;
  fastcgi_temp_path $DEMO/tmp;
  uwsgi_temp_path $DEMO/tmp;
  scgi_temp_path $DEMO/tmp;
  types { application/octet-stream enc bin; text/plain ini; }
  server {
    listen 127.0.0.1:$PORT ssl;
    server_name localhost;
    ssl_certificate $C/server.pem;
    ssl_certificate_key $C/server.key;
    root $DEMO/www;
  }
}
CONF
stop
if port_busy "$PORT"; then
  if [ -n "${CALDER_DEMO_PORT:-}" ]; then
    echo "demo-server: port $PORT (CALDER_DEMO_PORT) is already in use; free it or choose another port." >&2
    exit 1
  fi
  # The default port is taken by another program: the next free one will do.
  for candidate in $(seq 8444 8543); do
    if ! port_busy "$candidate"; then PORT=$candidate; break; fi
  done
  if port_busy "$PORT"; then
    echo "demo-server: ports 8443 to 8543 are all in use; set CALDER_DEMO_PORT to a free port." >&2
    exit 1
  fi
  echo "Port 8443 is in use; the demo depot uses port $PORT instead."
  sed -i "s/listen 127.0.0.1:[0-9]* ssl;/listen 127.0.0.1:$PORT ssl;/" "$DEMO/nginx.conf"
fi
if ! nginx -c "$DEMO/nginx.conf" -p "$DEMO" 2>"$DEMO/nginx-start.log"; then
  echo "demo-server: nginx could not serve https://localhost:$PORT/: $(grep -m1 -o 'emerg\].*' "$DEMO/nginx-start.log" || tail -n1 "$DEMO/nginx-start.log")" >&2
  exit 1
fi

# The programs read their build settings from build.ini beside them.
for dir in "$BUILD/app" "$BUILD/cli"; do
  printf '[Build]\nFirmwareHost=localhost:%s\nCaFile=%s\n' "$PORT" "$C/ca.pem" > "$dir/build.ini"
done
echo "Demo depot served at https://localhost:$PORT/fwdepot/"
