#pragma once
// The kit's settings records (the tree under the key `App`). Each record
// lists its members once in `Fields`, which drives decoding from the merged
// settings, the masked one-line rendering and the JSON print. A member
// flagged secret is masked wherever the configuration is written out.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "logger/logger.h"

namespace nb::service::config {

using StrMap = std::map<std::string, std::string>;
using StrList = std::vector<std::string>;

inline constexpr bool kSecret = true;

struct EtcdConf {
  StrList Endpoints;
  std::int64_t DialTimeout = 0;  // seconds; 0 waits without limit
  std::string Username;
  std::string Password;
  template <class F>
  void Fields(F&& f) {
    f("Endpoints", Endpoints);
    f("DialTimeout", DialTimeout);
    f("Username", Username);
    f("Password", Password, kSecret);
  }
};

struct CaptchaConf {
  std::string Store;
  std::string RedisPrefix;
  std::int64_t Length = 0, Width = 0, Height = 0, RedisDB = 0;
  template <class F>
  void Fields(F&& f) {
    f("Store", Store);
    f("RedisPrefix", RedisPrefix);
    f("Length", Length);
    f("Width", Width);
    f("Height", Height);
    f("RedisDB", RedisDB);
  }
};

struct LogConf : logger::LogConfig {
  template <class F>
  void Fields(F&& f) {
    f("Level", Level);
    f("Format", Format);
    f("Output", Output);
    f("OutputFile", OutputFile);
    f("MaxAge", MaxAge);
    f("RotationTime", RotationTime);
    f("RotationSize", RotationSize);
    f("RotationCount", RotationCount);
    f("EnableHook", EnableHook);
    f("HookLevels", HookLevels);
    f("Hook", Hook);
    f("HookMaxThread", HookMaxThread);
    f("HookMaxBuffer", HookMaxBuffer);
  }
};

struct MySQLConf {
  std::string Host;
  std::int64_t Port = 0;
  std::string User, Password, DBName, Parameters;
  template <class F>
  void Fields(F&& f) {
    f("Host", Host);
    f("Port", Port);
    f("User", User);
    f("Password", Password, kSecret);
    f("DBName", DBName);
    f("Parameters", Parameters);
  }
};

struct PostgresConf {
  std::string Host;
  std::int64_t Port = 0;
  std::string User, Password, DBName, SSLMode;
  template <class F>
  void Fields(F&& f) {
    f("Host", Host);
    f("Port", Port);
    f("User", User);
    f("Password", Password, kSecret);
    f("DBName", DBName);
    f("SSLMode", SSLMode);
  }
};

struct Sqlite3Conf {
  std::string Path;
  template <class F>
  void Fields(F&& f) {
    f("Path", Path);
  }
};

struct RelDBConf {
  bool Debug = false;
  std::int64_t LogLevel = 0;
  std::string DBType;
  std::int64_t MaxLifetime = 0, MaxOpenConns = 0, MaxIdleConns = 0;
  std::string TablePrefix;
  bool EnableAutoMigrate = false;
  MySQLConf MySQL;
  PostgresConf Postgres;
  Sqlite3Conf Sqlite3;
  template <class F>
  void Fields(F&& f) {
    f("Debug", Debug);
    f("LogLevel", LogLevel);
    f("DBType", DBType);
    f("MaxLifetime", MaxLifetime);
    f("MaxOpenConns", MaxOpenConns);
    f("MaxIdleConns", MaxIdleConns);
    f("TablePrefix", TablePrefix);
    f("EnableAutoMigrate", EnableAutoMigrate);
    f("MySQL", MySQL);
    f("Postgres", Postgres);
    f("Sqlite3", Sqlite3);
  }
};

struct JWTAuthConf {
  bool Enable = false;
  std::string SigningMethod;
  std::string SigningKey;
  std::int64_t Expired = 0;  // seconds
  std::string Store, FilePath;
  std::int64_t RedisDB = 0;
  std::string RedisPrefix;
  template <class F>
  void Fields(F&& f) {
    f("Enable", Enable);
    f("SigningMethod", SigningMethod);
    f("SigningKey", SigningKey, kSecret);
    f("Expired", Expired);
    f("Store", Store);
    f("FilePath", FilePath);
    f("RedisDB", RedisDB);
    f("RedisPrefix", RedisPrefix);
  }
};

struct RedisConf {
  std::string Type;  // "cluster" or single server
  StrList Addrs;
  std::string Password;
  std::int64_t PoolSize = 0;
  template <class F>
  void Fields(F&& f) {
    f("Type", Type);
    f("Addrs", Addrs);
    f("Password", Password, kSecret);
    f("PoolSize", PoolSize);
  }
};

struct HTTPConf {
  std::string Host;
  std::int64_t Port = 0;
  std::uint64_t Timeout = 0;  // seconds
  std::string CertFile, KeyFile;
  std::int64_t ShutdownTimeout = 0;
  std::int64_t MaxContentLength = 0;
  std::int64_t MaxLoggerLength = 0;
  std::int64_t Workers = 0;  // handler threads; 0: four per core
  std::int64_t BodyLimit = 0;       // megabytes a request body may hold; 0 means 32
  std::int64_t BodyMemoryMB = 0;    // megabytes of request bodies held at once; 0 means 512
  std::int64_t ValueLimitMB = 0;    // megabytes one text value of a JSON body may hold; 0 means 16
  std::int64_t HeaderTimeout = 0;   // seconds to read a request header, whatever Timeout; 0 means 10
  std::int64_t WebSocketLimit = 0;  // open WebSocket sessions; 0 means 4096
  std::int64_t WebSocketPerAddress = 0;  // open WebSocket sessions of one client address; 0 means 64
  std::int64_t WebSocketIdle = 0;   // seconds a session may send nothing before a ping it must answer; 0 means 30
  template <class F>
  void Fields(F&& f) {
    f("Host", Host);
    f("Port", Port);
    f("Timeout", Timeout);
    f("Workers", Workers);
    f("BodyLimit", BodyLimit);
    f("BodyMemoryMB", BodyMemoryMB);
    f("ValueLimitMB", ValueLimitMB);
    f("HeaderTimeout", HeaderTimeout);
    f("WebSocketLimit", WebSocketLimit);
    f("WebSocketPerAddress", WebSocketPerAddress);
    f("WebSocketIdle", WebSocketIdle);
    f("CertFile", CertFile);
    f("KeyFile", KeyFile);
    f("ShutdownTimeout", ShutdownTimeout);
    f("MaxContentLength", MaxContentLength);
    f("MaxLoggerLength", MaxLoggerLength);
  }
};

struct GRPCConf {
  std::string Host;
  std::int64_t Port = 0;
  std::int64_t Timeout = 0;  // seconds
  std::int64_t Limit = 0;    // megabytes; 0 means 16
  template <class F>
  void Fields(F&& f) {
    f("Host", Host);
    f("Port", Port);
    f("Timeout", Timeout);
    f("Limit", Limit);
  }
};

struct ServerConf {
  StrMap Metadata;
  HTTPConf HTTP;
  GRPCConf GRPC;
  template <class F>
  void Fields(F&& f) {
    f("Metadata", Metadata);
    f("HTTP", HTTP);
    f("GRPC", GRPC);
  }
};

struct EndpointConf {
  StrMap Metadata;
  std::string Host;
  template <class F>
  void Fields(F&& f) {
    f("Metadata", Metadata);
    f("Host", Host);
  }
};

struct RootConf {
  std::string UserName;
  template <class F>
  void Fields(F&& f) {
    f("UserName", UserName);
  }
};

struct CORSConf {
  bool Enable = false;
  StrList AllowOrigins, AllowMethods, AllowHeaders;
  bool AllowCredentials = false;
  std::int64_t MaxAge = 0;  // seconds
  template <class F>
  void Fields(F&& f) {
    f("Enable", Enable);
    f("AllowOrigins", AllowOrigins);
    f("AllowMethods", AllowMethods);
    f("AllowHeaders", AllowHeaders);
    f("AllowCredentials", AllowCredentials);
    f("MaxAge", MaxAge);
  }
};

struct GZIPConf {
  bool Enable = false;
  StrList ExcludedExtentions;  // the key is spelled so
  StrList ExcludedPaths;
  template <class F>
  void Fields(F&& f) {
    f("Enable", Enable);
    f("ExcludedExtentions", ExcludedExtentions);
    f("ExcludedPaths", ExcludedPaths);
  }
};

struct RateLimiterConf {
  bool Enable = false;
  std::int64_t Count = 0, RedisDB = 0;
  template <class F>
  void Fields(F&& f) {
    f("Enable", Enable);
    f("Count", Count);
    f("RedisDB", RedisDB);
  }
};

struct APIServiceConf {
  StrMap Metadata;
  template <class F>
  void Fields(F&& f) {
    f("Metadata", Metadata);
  }
};

struct APIConf {
  StrMap Metadata;
  std::map<std::string, APIServiceConf> Services;
  std::string Type, ProjectId, AK, SK;
  std::uint64_t Timeout = 0;  // 0 means 120
  template <class F>
  void Fields(F&& f) {
    f("Metadata", Metadata);
    f("Services", Services);
    f("Type", Type);
    f("ProjectId", ProjectId);
    f("AK", AK);
    f("SK", SK, kSecret);
    f("Timeout", Timeout);
  }
};

struct FlowConf {
  std::string Host;
  std::int64_t Port = 0, WriteTimeout = 0;
  template <class F>
  void Fields(F&& f) {
    f("Host", Host);
    f("Port", Port);
    f("WriteTimeout", WriteTimeout);
  }
};

struct MinioConf {
  std::string Endpoint, AccessKeyID, SecretAccessKey;
  bool UseSSl = false;  // spelled so
  std::int64_t ExpireIn = 0;
  template <class F>
  void Fields(F&& f) {
    f("Endpoint", Endpoint);
    f("AccessKeyID", AccessKeyID);
    f("SecretAccessKey", SecretAccessKey, kSecret);
    f("UseSSl", UseSSl);
    f("ExpireIn", ExpireIn);
  }
};

struct FileServerConf {
  std::string FileServerType, FileServer, MediaLibraryPath, SystemDefaultMediaLibrary;
  bool SystemDefaultMediaLibraryMod = false;
  std::string UserFilesPath;
  MinioConf MinioConfig;
  template <class F>
  void Fields(F&& f) {
    f("FileServerType", FileServerType);
    f("FileServer", FileServer);
    f("MediaLibraryPath", MediaLibraryPath);
    f("SystemDefaultMediaLibrary", SystemDefaultMediaLibrary);
    f("SystemDefaultMediaLibraryMod", SystemDefaultMediaLibraryMod);
    f("UserFilesPath", UserFilesPath);
    f("MinioConfig", MinioConfig);
  }
};

struct MQTTConf {
  std::string Host;
  std::int64_t Port = 0;
  std::string Username, Password;
  std::uint64_t KeepAlive = 0, ConnectTimeout = 0, ProtocolVersion = 0;
  bool Order = false;
  std::string ClientIdPrefix;
  template <class F>
  void Fields(F&& f) {
    f("Host", Host);
    f("Port", Port);
    f("Username", Username);
    f("Password", Password, kSecret);
    f("KeepAlive", KeepAlive);
    f("ConnectTimeout", ConnectTimeout);
    f("ProtocolVersion", ProtocolVersion);
    f("Order", Order);
    f("ClientIdPrefix", ClientIdPrefix);
  }
};

struct RabbitMQConf {
  std::string Host;
  std::int64_t Port = 0;
  std::string Username, Password, VHost, Exchange, Queue;
  template <class F>
  void Fields(F&& f) {
    f("Host", Host);
    f("Port", Port);
    f("Username", Username);
    f("Password", Password, kSecret);
    f("VHost", VHost);
    f("Exchange", Exchange);
    f("Queue", Queue);
  }
};

struct MQConf {
  std::string MQType;
  MQTTConf MQTT;
  RabbitMQConf RabbitMQ;
  template <class F>
  void Fields(F&& f) {
    f("MQType", MQType);
    f("MQTT", MQTT);
    f("RabbitMQ", RabbitMQ);
  }
};

struct InfluxConf {
  std::string Protocol, Addr, HttpAddr, Username, Password;
  bool Sharding = false;
  std::string CreateDatabaseSql, RetentionPolicy;
  template <class F>
  void Fields(F&& f) {
    f("Protocol", Protocol);
    f("Addr", Addr);
    f("HttpAddr", HttpAddr);
    f("Username", Username);
    f("Password", Password, kSecret);
    f("Sharding", Sharding);
    f("CreateDatabaseSql", CreateDatabaseSql);
    f("RetentionPolicy", RetentionPolicy);
  }
};

struct Influx2Conf {
  std::string Addr, Token, Org, Bucket, Username, Password;
  std::optional<bool> UseGZip;
  std::optional<std::uint64_t> LogLevel, MaxRetries, MaxIdleConns, MaxIdleConnsPerHost, IdleConnTimeout, DialTimeout,
      TLSHandshakeTimeout;
  template <class F>
  void Fields(F&& f) {
    f("Addr", Addr);
    f("Token", Token, kSecret);
    f("Org", Org);
    f("Bucket", Bucket);
    f("Username", Username);
    f("Password", Password, kSecret);
    f("UseGZip", UseGZip);
    f("LogLevel", LogLevel);
    f("MaxRetries", MaxRetries);
    f("MaxIdleConns", MaxIdleConns);
    f("MaxIdleConnsPerHost", MaxIdleConnsPerHost);
    f("IdleConnTimeout", IdleConnTimeout);
    f("DialTimeout", DialTimeout);
    f("TLSHandshakeTimeout", TLSHandshakeTimeout);
  }
};

struct TDengineConf {
  std::string DriverName, Addr;
  std::int64_t WriteBatchSize = 0;
  template <class F>
  void Fields(F&& f) {
    f("DriverName", DriverName);
    f("Addr", Addr);
    f("WriteBatchSize", WriteBatchSize);
  }
};

struct CassandraConf {
  StrList Addrs;
  std::string Username, Password, Consistency;
  template <class F>
  void Fields(F&& f) {
    f("Addrs", Addrs);
    f("Username", Username);
    f("Password", Password, kSecret);
    f("Consistency", Consistency);
  }
};

struct TSDBConf {
  std::string DBType, DBName;
  std::int64_t Timeout = 0, MaxConn = 0;  // MaxConn 0 means 1
  InfluxConf Influx;
  Influx2Conf Influx2;
  TDengineConf TDengine;
  CassandraConf Cassandra;
  template <class F>
  void Fields(F&& f) {
    f("DBType", DBType);
    f("DBName", DBName);
    f("Timeout", Timeout);
    f("MaxConn", MaxConn);
    f("Influx", Influx);
    f("Influx2", Influx2);
    f("TDengine", TDengine);
    f("Cassandra", Cassandra);
  }
};

struct PprofConf {
  bool Enable = false;
  std::string Prefix, Host;
  std::int64_t Port = 0;
  template <class F>
  void Fields(F&& f) {
    f("Enable", Enable);
    f("Prefix", Prefix);
    f("Host", Host);
    f("Port", Port);
  }
};

// The kit settings record, under `App`.
struct Config {
  std::string Version;
  std::string ServerName;
  std::string RunMode;
  std::string EtcdConfig;
  std::string Platform;
  EtcdConf Etcd;
  bool PrintConfig = false;
  bool Swagger = false;
  CaptchaConf Captcha;
  LogConf Log;
  RelDBConf RelDB;
  JWTAuthConf JWTAuth;
  RedisConf Redis;
  ServerConf Server;
  std::vector<EndpointConf> Endpoints;
  std::string LocaleDir;
  RootConf Root;
  CORSConf CORS;
  GZIPConf GZIP;
  RateLimiterConf RateLimiter;
  APIConf API;
  FlowConf Flow;
  FileServerConf FileServer;
  MQConf MQ;
  TSDBConf TSDB;
  PprofConf Pprof;
  template <class F>
  void Fields(F&& f) {
    f("Version", Version);
    f("ServerName", ServerName);
    f("RunMode", RunMode);
    f("EtcdConfig", EtcdConfig);
    f("Platform", Platform);
    f("Etcd", Etcd);
    f("PrintConfig", PrintConfig);
    f("Swagger", Swagger);
    f("Captcha", Captcha);
    f("Log", Log);
    f("RelDB", RelDB);
    f("JWTAuth", JWTAuth);
    f("Redis", Redis);
    f("Server", Server);
    f("Endpoints", Endpoints);
    f("LocaleDir", LocaleDir);
    f("Root", Root);
    f("CORS", CORS);
    f("GZIP", GZIP);
    f("RateLimiter", RateLimiter);
    f("API", API);
    f("Flow", Flow);
    f("FileServer", FileServer);
    f("MQ", MQ);
    f("TSDB", TSDB);
    f("Pprof", Pprof);
  }
};

}  // namespace nb::service::config
