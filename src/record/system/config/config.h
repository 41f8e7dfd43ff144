// Conf: the service runner's settings record, filled by the entry.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "record/system/middleware/cache/cache.h"
#include "record/system/middleware/db/db.h"
#include "record/system/middleware/mqtt/mqtt.h"
#include "record/system/server/kit/kit.h"

namespace record::system::config {

using ServType = server::kit::ServType;

// An extra server the runner starts after the services.
class Server {
 public:
  virtual ~Server() = default;
  virtual std::string Address() = 0;
  virtual void Handle(const std::string& name, std::any value) = 0;
  virtual platform::Error Init(std::any value) = 0;
  virtual bool IsStopped() = 0;
  virtual std::string Name() = 0;
  virtual platform::Error Start() = 0;
  virtual platform::Error Stop() = 0;
  virtual ServType Type() = 0;
};

// A settings record whose name, banner and file fields come from New. The chainable Use, Set and
// Add calls fill in the rest. Each call returns the same record so calls can be strung together,
// and a later call replaces an earlier value, except AddServer, which appends.
class Conf {
 public:
  const std::string& GetName() const { return name_; }
  const std::string& GetBanner() const { return banner_; }
  const std::string& GetConfFile() const { return conf_file_; }
  const std::string& GetPidFile() const { return pid_file_; }
  // Reads 0 until SetAPIPort is called.
  uint32_t GetAPIPort() const { return api_port_; }
  // The debug (profiling) port.
  uint32_t GetPort() const { return debug_port_; }
  bool GetAuth() const { return use_auth_; }
  // Only the field's initializer sets it in this class, so it reads 0.
  uint32_t GetAuthTokenLen() const { return use_auth_token_len_; }
  // The framework database's settings; absent: no framework database.
  const std::optional<middleware::db::Conf>& GetDB() const { return use_db_; }
  // The framework MQTT client's settings; absent: no client.
  const std::optional<middleware::mqtt::Config>& GetMQTT() const { return use_mqtt_; }
  // The cache's settings; nothing reads them.
  const std::optional<middleware::cache::Config>& GetCache() const { return use_cache_; }
  const std::vector<std::shared_ptr<Server>>& GetServers() const { return servers_; }

  // Switches login tokens on; no call here switches them off again.
  Conf& UseAuth() {
    use_auth_ = true;
    return *this;
  }
  // Each Use call replaces the whole optional, so the last call wins.
  Conf& UseDB(middleware::db::Conf db) {
    use_db_ = std::move(db);
    return *this;
  }
  Conf& UseMQTT(middleware::mqtt::Config mqtt) {
    use_mqtt_ = std::move(mqtt);
    return *this;
  }
  Conf& UseCache(middleware::cache::Config cache) {
    use_cache_ = std::move(cache);
    return *this;
  }
  Conf& SetAPIPort(uint32_t port) {
    api_port_ = port;
    return *this;
  }
  Conf& SetDebugPort(uint32_t port) {
    debug_port_ = port;
    return *this;
  }
  Conf& SetPidFile(std::string path) {
    pid_file_ = std::move(path);
    return *this;
  }
  // Servers keep the order they were added in; the same pointer added twice is held twice.
  Conf& AddServer(std::shared_ptr<Server> server) {
    servers_.push_back(std::move(server));
    return *this;
  }

 private:
  // New is a friend so it can set the name, banner and conf file, which have no setters of their
  // own.
  friend Conf New(std::string name, std::string banner, std::string pid_file,
                  std::string conf_file);
  std::string name_;
  std::string banner_;
  std::string conf_file_;
  std::string pid_file_;
  uint32_t api_port_ = 0;
  uint32_t debug_port_ = 0;
  bool use_auth_ = false;
  uint32_t use_auth_token_len_ = 0;
  std::optional<middleware::db::Conf> use_db_;
  std::optional<middleware::mqtt::Config> use_mqtt_;
  std::optional<middleware::cache::Config> use_cache_;
  std::vector<std::shared_ptr<Server>> servers_;
};

// Makes a settings record; every "\n" is removed from the banner.
Conf New(std::string name, std::string banner, std::string pid_file, std::string conf_file);

}  // namespace record::system::config
