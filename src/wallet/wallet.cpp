#include "wallet/wallet.h"

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "kvstore/store.h"
#include "logging/log.h"
#include "networks/networks.h"
#include "util/http.h"
#include "util/util.h"

namespace wallet {
namespace {

std::string lowerHex(const std::vector<std::uint8_t>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

util::Error typeError(const char* member, const nlohmann::json& value, const char* expected) {
  return util::Error{std::string("json: cannot decode ") + DescribeJson(value) + " into member \"" + member +
                     "\" of type " + expected};
}

// A member that is absent or null keeps its zero value, as a missing member
// of a reply means "nothing to report".
const nlohmann::json* member(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

util::Result<std::uint64_t> unsignedMember(const nlohmann::json& object, const char* name, std::uint64_t max,
                                           const char* typeName) {
  const nlohmann::json* v = member(object, name);
  if (v == nullptr) return 0;
  // The reader keeps non-negative integers as unsigned; negative ones,
  // fractions and integers beyond 64 bits arrive as other kinds.
  if (!v->is_number_unsigned()) return std::unexpected(typeError(name, *v, typeName));
  std::uint64_t n = v->get<std::uint64_t>();
  if (n > max) return std::unexpected(typeError(name, *v, typeName));
  return n;
}

util::Result<std::string> textMember(const nlohmann::json& object, const char* name) {
  const nlohmann::json* v = member(object, name);
  if (v == nullptr) return std::string();
  if (!v->is_string()) return std::unexpected(typeError(name, *v, "string"));
  return v->get<std::string>();
}

util::Status expectObject(const nlohmann::json& value, const char* what) {
  if (value.is_object()) return util::Ok();
  return util::Fail(std::string("json: cannot decode ") + DescribeJson(value) + " into " + what);
}

// Wallets made one after another (a network switch, a new key) share the
// store file; one open handle per path keeps a single owner of that file.
std::mutex gStoresMutex;
std::map<std::string, std::weak_ptr<kvstore::Store>> gStores;  // guarded by gStoresMutex

util::Result<std::shared_ptr<kvstore::Store>> openStore(const std::string& path) {
  std::lock_guard<std::mutex> lock(gStoresMutex);
  if (auto open = gStores[path].lock()) return open;
  auto store = kvstore::Store::Open(path);
  if (!store) return std::unexpected(store.error());
  std::shared_ptr<kvstore::Store> shared = std::move(*store);
  gStores[path] = shared;
  return shared;
}

}  // namespace

std::string DescribeJson(const nlohmann::json& value) {
  if (value.is_number()) return "number " + value.dump();
  return value.type_name();
}

util::Result<std::vector<Utxo>> DecodeUtxos(const nlohmann::json& reply) {
  std::vector<Utxo> utxos;
  if (reply.is_null()) return utxos;
  if (!reply.is_array())
    return util::Fail("json: cannot decode " + DescribeJson(reply) + " into a list of unspent outputs");
  utxos.reserve(reply.size());
  for (const auto& item : reply) {
    if (auto ok = expectObject(item, "an unspent output"); !ok) return std::unexpected(ok.error());
    Utxo u;
    auto txid = textMember(item, "txid");
    if (!txid) return std::unexpected(txid.error());
    auto vout = unsignedMember(item, "vout", UINT32_MAX, "uint32");
    if (!vout) return std::unexpected(vout.error());
    auto amount = unsignedMember(item, "satoshis", UINT64_MAX, "uint64");
    if (!amount) return std::unexpected(amount.error());
    u.TxID = std::move(*txid);
    u.Vout = static_cast<std::uint32_t>(*vout);
    u.Amount = *amount;
    utxos.push_back(std::move(u));
  }
  return utxos;
}

util::Result<BalanceResponse> DecodeBalance(const nlohmann::json& reply) {
  if (auto ok = expectObject(reply, "a balance"); !ok) return std::unexpected(ok.error());
  auto confirmed = unsignedMember(reply, "confirmed", UINT64_MAX, "uint64");
  if (!confirmed) return std::unexpected(confirmed.error());
  auto maturing = unsignedMember(reply, "maturing", UINT64_MAX, "uint64");
  if (!maturing) return std::unexpected(maturing.error());
  return BalanceResponse{*confirmed, *maturing};
}

util::Result<std::string> BackendUrl(const std::string& path) {
  const std::string& base = networks::Active()->HRMBackend;
  // Without a base the path alone would be taken for a host name and looked up.
  if (base.empty()) return util::Fail("\"" + path + "\": no wallet backend on this network");
  return base + path;
}

Wallet::Wallet(std::string address, std::vector<std::uint8_t> script, std::shared_ptr<kvstore::Store> db)
    : Address(std::move(address)), Script(std::move(script)), db_(std::move(db)) {}

Wallet::~Wallet() = default;

util::Result<std::string> Wallet::ScriptUrl(const std::string& endpoint) const {
  return BackendUrl(endpoint + "/" + lowerHex(Script));
}

namespace {

// The list of unspent outputs is the one large reply: a miner paid by a pool
// for months has tens of thousands of outputs, about 100 bytes each. Room
// for some 300,000 of them.
constexpr std::size_t kUtxoReplyLimit = 32u << 20;

template <typename T, typename Decode>
util::Result<T> fetch(const util::Result<std::string>& url, Decode decode,
                      std::size_t maxBody = util::kReplyLimit) {
  if (!url) return std::unexpected(url.error());
  auto reply = util::GetJson(*url, maxBody);
  if (!reply) return std::unexpected(reply.error());
  return decode(*reply);
}

}  // namespace

void Wallet::Update() {
  auto balance = fetch<BalanceResponse>(ScriptUrl("balance"), DecodeBalance);
  if (!balance) {
    logging::Errorf("Error fetching balance from backend: %s", balance.error().text);
    return;
  }
  spendable_.store(balance->Spendable);
  maturing_.store(balance->Maturing);
}

std::pair<std::uint64_t, std::uint64_t> Wallet::GetBalance() const { return {spendable_.load(), maturing_.load()}; }

util::Result<std::vector<Utxo>> Wallet::Utxos() const {
  auto utxos = fetch<std::vector<Utxo>>(ScriptUrl("utxos"), DecodeUtxos, kUtxoReplyLimit);
  if (!utxos) logging::Errorf("Error fetching UTXOs from HRM Backend: %s", utxos.error().text);
  return utxos;
}

util::Result<std::unique_ptr<Wallet>> NewWallet(const std::string& address, const std::vector<std::uint8_t>& script) {
  logging::Infof("Initializing wallet %s", address);
  auto store = openStore(util::DataPath(networks::Active()->WalletDB));
  if (!store) return std::unexpected(store.error());
  return std::make_unique<Wallet>(address, script, std::move(*store));
}

}  // namespace wallet
