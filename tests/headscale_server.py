"""A throwaway Headscale coordination server on loopback for node-mode tests:
its embedded DERP and STUN servers on 127.0.0.1, SQLite in a temporary
folder, no update checks and no external DERP map."""
import json
import os
import socket
import subprocess
import time

CONFIG = """\
server_url: http://127.0.0.1:{port}
listen_addr: 127.0.0.1:{port}
metrics_listen_addr: 127.0.0.1:{metrics_port}
grpc_listen_addr: 127.0.0.1:{grpc_port}
grpc_allow_insecure: false
noise:
  private_key_path: {dir}/noise_private.key
prefixes:
  v4: 100.64.0.0/10
  v6: fd7a:115c:a1e0::/48
  allocation: sequential
derp:
  server:
    enabled: true
    region_id: 999
    region_code: "local"
    region_name: "Loopback DERP"
    stun_listen_addr: "127.0.0.1:{stun_port}"
    private_key_path: {dir}/derp_server_private.key
    automatically_add_embedded_derp_region: true
    ipv4: 127.0.0.1
  urls: []
  paths: []
  auto_update_enabled: false
  update_frequency: 24h
disable_check_updates: true
ephemeral_node_inactivity_timeout: 30m
database:
  type: sqlite
  sqlite:
    path: {dir}/db.sqlite
    write_ahead_log: true
dns:
  magic_dns: false
  override_local_dns: false
  nameservers:
    global: []
unix_socket: {dir}/headscale.sock
unix_socket_permission: "0770"
log:
  level: warn
logtail:
  enabled: false
randomize_client_port: false
"""


# The nodes of the tests and the benchmark use the loopback relay, which
# speaks plain HTTP: a node does so only when told. Without it each first
# connection waits about 10 s for a direct path.
NODE_ENV = {"TS_DEBUG_USE_DERP_HTTP": "1"}


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Headscale:
    def __init__(self, binary, folder):
        self.binary = binary
        self.dir = str(folder)
        self.port = free_port()
        config = CONFIG.format(port=self.port, metrics_port=free_port(), grpc_port=free_port(),
                               stun_port=free_port(socket.SOCK_DGRAM), dir=self.dir)
        self.config = os.path.join(self.dir, "config.yaml")
        with open(self.config, "w") as f:
            f.write(config)
        self.log = open(os.path.join(self.dir, "headscale.log"), "w")
        self.proc = subprocess.Popen([binary, "serve", "-c", self.config], stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.time() + 60
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                if os.path.exists(os.path.join(self.dir, "headscale.sock")):
                    break
            except OSError:
                pass
            assert self.proc.poll() is None, open(os.path.join(self.dir, "headscale.log")).read()
            assert time.time() < deadline, "headscale did not start"
            time.sleep(0.2)
        self.url = f"http://127.0.0.1:{self.port}"

    def cli(self, *args):
        out = subprocess.run([self.binary, "-c", self.config, "-o", "json", *args], capture_output=True, text=True, timeout=60)
        assert out.returncode == 0, out.stderr + out.stdout
        return json.loads(out.stdout)

    def auth_key(self, user="vellane"):
        created = self.cli("users", "create", user)
        key = self.cli("preauthkeys", "create", "--user", str(created["id"]), "--reusable", "--expiration", "1h")
        return key["key"]

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()
