// The [otlp] section: file over environment over defaults, the key=value lists, the checks.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "config/config.h"
#include "temp_dir.h"

namespace config {
namespace {

using Env = std::map<std::string, std::string>;

// The returned function holds a reference to the map, and the pointers it hands out point into the
// map's strings, so the map must outlive each use. A missing name gives nullptr, as getenv does,
// which keeps "not set" apart from "set but empty".
EnvLookup lookup(const Env& env) {
  return [&env](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
}

TEST(OtlpSettings, FileThenEnvironmentThenDefault) {
  const Env env = {
      {"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "http://env-traces:4318/custom"},
      {"OTEL_EXPORTER_OTLP_ENDPOINT", "http://env-base:4318/"},
      {"OTEL_EXPORTER_OTLP_HEADERS", "authorization=Bearer%20env"},
      {"OTEL_EXPORTER_OTLP_PROTOCOL", "http/json"},
      {"OTEL_EXPORTER_OTLP_COMPRESSION", "none"},
      {"OTEL_EXPORTER_OTLP_TIMEOUT", "2500"},
      {"OTEL_SERVICE_NAME", "shop"},
      {"OTEL_RESOURCE_ATTRIBUTES", "deployment.environment=prod"},
  };
  // Passing the untouched defaults stands for a file that sets nothing, so each variable present
  // in the map may take effect.
  const OtlpConfig fromEnv = ResolveOtlpSettings(DefaultConfig().Otlp, "/var/lib/v", lookup(env));
  // Both endpoint variables are set. The traces one wins, and its path stays /custom with no
  // /v1/traces added.
  EXPECT_EQ(fromEnv.Endpoint, "http://env-traces:4318/custom");  // used as given
  // The value stays percent-encoded at this stage; ParseKeyValueList is what turns %20 into a
  // space.
  EXPECT_EQ(fromEnv.Headers, "authorization=Bearer%20env");
  EXPECT_EQ(fromEnv.Protocol, "http/json");
  EXPECT_EQ(fromEnv.Compression, "none");
  // The variable holds a bare count of milliseconds, while the setting is a duration with a unit,
  // so 2500 becomes 2500ms.
  EXPECT_EQ(fromEnv.Timeout, "2500ms");
  EXPECT_EQ(fromEnv.ServiceName, "shop");
  EXPECT_EQ(fromEnv.ResourceAttributes, "deployment.environment=prod");
  // The map has no entry for the sample rate, the statement mode or the buffer size, so these keep
  // their defaults.
  EXPECT_EQ(fromEnv.SampleRate, 100);
  EXPECT_EQ(fromEnv.DBStatement, "fingerprint");
  // Derived from the second argument: /var/lib/v plus /otlp-buffer.
  EXPECT_EQ(fromEnv.BufferDir, "/var/lib/v/otlp-buffer");
  EXPECT_EQ(fromEnv.BufferMaxMB, 64);

  OtlpConfig file = DefaultConfig().Otlp;
  file.Endpoint = "https://file:4318/v1/traces";
  file.Headers = "x=1";
  file.Protocol = "http/protobuf";
  file.Compression = "gzip";
  file.Timeout = "3s";
  file.ServiceName = "file-service";
  file.ResourceAttributes = "a=b";
  file.BufferDir = "/elsewhere";
  // The same environment now competes with the file's values. Comparing whole structs also catches
  // a change to a field that was left at its default.
  const OtlpConfig fromFile = ResolveOtlpSettings(file, "/var/lib/v", lookup(env));
  file.BufferDir = "/elsewhere";
  EXPECT_EQ(fromFile, file);

  // The empty map is a temporary that lives until the end of this statement, long enough for the
  // call that reads it.
  const OtlpConfig none = ResolveOtlpSettings(DefaultConfig().Otlp, "/d", lookup({}));
  EXPECT_EQ(none.Endpoint, "");  // export off
  EXPECT_EQ(none.Protocol, "http/protobuf");
  EXPECT_EQ(none.Compression, "gzip");
  EXPECT_EQ(none.Timeout, "10s");
  EXPECT_EQ(none.ServiceName, "");
  // An empty endpoint is valid, unlike a malformed one.
  EXPECT_TRUE(ValidateOtlpSettings(none).Ok());
}

TEST(OtlpSettings, BaseEndpointGetsTheTracesPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://c:4318", "http://c:4318/v1/traces"},
      {"http://c:4318/", "http://c:4318/v1/traces"},
      {"https://c/otel//", "https://c/otel/v1/traces"},
      {"  ", ""},
  };
  for (const auto& [base, want] : cases) {
    const Env env = {{"OTEL_EXPORTER_OTLP_ENDPOINT", base}};
    EXPECT_EQ(ResolveOtlpSettings(DefaultConfig().Otlp, "/d", lookup(env)).Endpoint, want) << base;
  }
}

TEST(OtlpSettings, ReadFromTheFileAndCarriedIntoTheDaemonSettings) {
  testsupport::TempDir dir;
  const std::string path = dir.File("collector.toml");
  testsupport::WriteFile(path,
                         "[storage]\ndb_path = \"/srv/v/traces.db\"\n"
                         "[otlp]\nendpoint = \"http://127.0.0.1:4318/v1/traces\"\n"
                         "headers = \"api-key=s3cret\"\nprotocol = \"http/json\"\n"
                         "compression = \"none\"\ntimeout = \"4s\"\nservice_name = \"web\"\n"
                         "resource_attributes = \"team=core\"\nsample_rate = 25\n"
                         "db_statement = \"none\"\nbuffer_max_mb = 8\n");
  auto c = LoadConfig(path);
  ASSERT_TRUE(c.Ok()) << c.Err().Message();
  const DaemonConfig d = ToDaemonConfig(*c);
  EXPECT_EQ(d.Otlp.Endpoint, "http://127.0.0.1:4318/v1/traces");
  EXPECT_EQ(d.Otlp.Headers, "api-key=s3cret");
  EXPECT_EQ(d.Otlp.Protocol, "http/json");
  EXPECT_EQ(d.Otlp.Compression, "none");
  EXPECT_EQ(d.Otlp.Timeout, "4s");
  EXPECT_EQ(d.Otlp.ServiceName, "web");
  EXPECT_EQ(d.Otlp.ResourceAttributes, "team=core");
  EXPECT_EQ(d.Otlp.SampleRate, 25);
  EXPECT_EQ(d.Otlp.DBStatement, "none");
  // The file names no buffer directory, so it comes from the directory of db_path:
  // /srv/v/traces.db gives /srv/v/otlp-buffer.
  EXPECT_EQ(d.Otlp.BufferDir, "/srv/v/otlp-buffer");
  EXPECT_EQ(d.Otlp.BufferMaxMB, 8);
}

TEST(ParseKeyValueList, EntriesTrimmedAndDecoded) {
  // Empty entries are skipped, and each entry splits at its first "=" so v=w survives as a value.
  // Decoding comes after the split, so %3D cannot act as a separator. Malformed escapes such as
  // %zz and %4 stay as written.
  auto kv = ParseKeyValueList(" a = 1 ,, authorization=Bearer%20x%3Dy ,k%2F1=v=w,e=,x=%zz%4");
  ASSERT_TRUE(kv.Ok()) << kv.Err().Message();
  const std::vector<std::pair<std::string, std::string>> want = {
      {"a", "1"}, {"authorization", "Bearer x=y"}, {"k/1", "v=w"}, {"e", ""}, {"x", "%zz%4"}};
  EXPECT_EQ(*kv, want);
  EXPECT_TRUE(ParseKeyValueList("").Ok());
}

TEST(OtlpSettings, RefusedValuesNameTheSettingButNeverAHeaderValue) {
  struct Case {
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*change)(OtlpConfig&);
    std::string want;
  };
  const Case cases[] = {
      {[](OtlpConfig& o) { o.Endpoint = "collector:4318"; }, "otlp.endpoint = \"collector:4318\" is not an http:// or https:// URL"},
      {[](OtlpConfig& o) { o.Protocol = "grpc"; }, "otlp.protocol = \"grpc\" is not supported (http/protobuf or http/json)"},
      {[](OtlpConfig& o) { o.Compression = "zstd"; }, "otlp.compression = \"zstd\" is not gzip or none"},
      {[](OtlpConfig& o) { o.Timeout = "soon"; }, "otlp.timeout = \"soon\" is not a positive duration"},
      {[](OtlpConfig& o) { o.Timeout = "0s"; }, "otlp.timeout = \"0s\" is not a positive duration"},
      {[](OtlpConfig& o) { o.SampleRate = 101; }, "otlp.sample_rate = 101 is out of range (0 to 100)"},
      {[](OtlpConfig& o) { o.DBStatement = "raw"; }, "otlp.db_statement = \"raw\" is not fingerprint, full or none"},
      {[](OtlpConfig& o) { o.Headers = "api-key=s3cret,tokens3cret"; }, "otlp.headers: entry 2 has no \"=\""},
      {[](OtlpConfig& o) { o.ResourceAttributes = "=s3cret"; }, "otlp.resource_attributes: entry 1 has an empty key"},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh valid configuration, so an earlier change cannot cause a later
    // refusal.
    OtlpConfig o = ResolveOtlpSettings(DefaultConfig().Otlp, "/d", lookup({}));
    o.Endpoint = "http://127.0.0.1:4318/v1/traces";
    // Proves the baseline passes, which pins the refusal below on the one changed field.
    ASSERT_TRUE(ValidateOtlpSettings(o).Ok());
    c.change(o);
    auto s = ValidateOtlpSettings(o);
    ASSERT_FALSE(s.Ok()) << c.want;
    EXPECT_EQ(s.Err().Message(), c.want);
    // List errors identify an entry by its position, counted from 1, because quoting its text
    // could put a credential in a log.
    EXPECT_EQ(s.Err().Message().find("s3cret"), std::string::npos);
  }
  // Through the daemon's check, as the daemon and serve commands make it.
  DaemonConfig d;
  d.Otlp = ResolveOtlpSettings(DefaultConfig().Otlp, "/d", lookup({}));
  d.Otlp.Endpoint = "http://x/v1/traces";
  d.Otlp.Protocol = "grpc";
  // Only the refusal is checked here; the table above covers the wording.
  EXPECT_FALSE(ValidateDaemonConfig(d, SettingsSource::kFile).Ok());
}

}  // namespace
}  // namespace config
