#pragma once
// A complete configuration for a start-up against the test servers whose
// addresses the test command exports (NB_REDIS_ADDR, NB_ETCD_ENDPOINT,
// NB_MQTT_ADDR, NB_INFLUX_URL). Missing addresses make the start-up fail, as they should.

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace nb::internal::app::testing {

inline std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// server_name "" leaves ServerName empty; each line of extra ("  Key: ...")
// replaces the line of the same key under App, or is appended.
inline std::string LocalServersYaml(const std::string& dir, const std::string& server_name = "core-test",
                                    const std::string& extra = "") {
  std::string mqtt = EnvOr("NB_MQTT_ADDR", "tcp://127.0.0.1:1");
  auto colon = mqtt.rfind(':');
  std::string mqtt_port = mqtt.substr(colon + 1);
  std::string y;
  y += "App:\n";
  y += "  ServerName: \"" + server_name + "\"\n";
  y += "  RunMode: release\n";
  y += "  EtcdConfig: /nb-test/" + std::to_string(::getpid()) + "/\n";
  y += "  Log: {Level: 4, Format: text, Output: stderr}\n";
  y += "  JWTAuth: {Enable: true, SigningMethod: HS256, SigningKey: test-signing-key, Expired: 7200, RedisPrefix: t}\n";
  y += "  Redis: {Addrs: [" + EnvOr("NB_REDIS_ADDR", "127.0.0.1:1") + "]}\n";
  y += "  Etcd: {Endpoints: [" + EnvOr("NB_ETCD_ENDPOINT", "127.0.0.1:1") + "], DialTimeout: 5}\n";
  y += "  RelDB: {DBType: sqlite3, Sqlite3: {Path: " + dir + "/core.db}}\n";
  y += "  MQ: {MQType: MQTT, MQTT: {Host: 127.0.0.1, Port: " + mqtt_port + "}}\n";
  y += "  TSDB: {DBName: nbtest, Influx: {Addr: \"" + EnvOr("NB_INFLUX_URL", "http://127.0.0.1:1") + "\"}}\n";
  y += "  Server: {HTTP: {Host: 127.0.0.1, Port: 0}, GRPC: {Host: 127.0.0.1, Port: 0}}\n";
  std::size_t start = 0;
  while (start < extra.size()) {
    std::size_t end = extra.find('\n', start);
    std::string line = extra.substr(start, end == std::string::npos ? std::string::npos : end - start + 1);
    start = end == std::string::npos ? extra.size() : end + 1;
    std::string key = line.substr(0, line.find(':') + 1);
    std::size_t at = y.find("\n" + key);
    if (!key.empty() && at != std::string::npos) {
      std::size_t eol = y.find('\n', at + 1);
      y.replace(at + 1, eol - at, line);
    } else {
      y += line;
    }
  }
  return y;
}

}  // namespace nb::internal::app::testing
