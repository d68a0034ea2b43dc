#include "wallet/wallet.h"

#include <map>
#include <mutex>
#include <set>
#include <nlohmann/json.hpp>

#include "kvstore/store.h"
#include "logging/log.h"
#include "networks/networks.h"
#include "util/coins.h"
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
  if (value.is_number()) return "number " + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return value.type_name();
}

namespace {

// One entry of the list, read as events: the members of the top-level object
// are checked as they come, and nested values (of members no one reads) are
// passed over.
class EntryReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::optional<std::string> problem;
  std::optional<std::string> txid;
  std::optional<std::uint64_t> vout, satoshis;

  bool null() override { return scalar("null"); }
  bool boolean(bool) override { return scalar("a truth value"); }
  bool number_integer(number_integer_t value) override {
    return scalar("the negative number " + std::to_string(value));
  }
  bool number_unsigned(number_unsigned_t value) override {
    if (depth_ != 1) return true;
    if (member_ == "vout") {
      if (value > UINT32_MAX) return bad("\"vout\" " + std::to_string(value) + " is beyond 2^32 - 1");
      vout = value;
    } else if (member_ == "satoshis") {
      if (!util::MoneyRange(value))
        return bad("\"satoshis\" " + std::to_string(value) + " is more than any wallet can hold (" +
                   std::to_string(util::kMaxMoney) + ")");
      satoshis = value;
    } else if (member_ == "txid") {
      return bad("\"txid\" is a number, not text");
    }
    return true;
  }
  bool number_float(number_float_t, const string_t& text) override {
    return scalar("the number " + text.substr(0, 40) + ", which is not a whole number of the form wanted");
  }
  bool string(string_t& value) override {
    if (depth_ != 1) return true;
    if (member_ == "txid") txid = std::move(value);
    else if (member_ == "vout" || member_ == "satoshis") return bad("\"" + member_ + "\" is text, not a number");
    return true;
  }
  bool binary(binary_t&) override { return scalar("binary data"); }
  bool start_object(std::size_t) override {
    if (depth_ == 0 && started_) return bad("not an object");
    if (depth_ == 1) {
      if (auto ok = known("an object"); !ok) return false;
    }
    started_ = true;
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return bad("a list, not an object");
    if (depth_ == 1 && !known("a list")) return false;
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& name) override {
    if (depth_ != 1) return true;
    if (!seen_.insert(name).second) return bad("\"" + name.substr(0, 40) + "\" is given more than once");
    member_ = std::move(name);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    if (!problem) problem = e.what();
    return false;
  }

 private:
  // A value that is not what the member wants; at depth 0 the entry itself.
  bool scalar(const std::string& what) {
    if (depth_ == 0) return bad(what + ", not an object");
    if (depth_ != 1) return true;
    return known(what);
  }
  bool known(const std::string& what) {
    if (member_ == "txid" || member_ == "vout" || member_ == "satoshis")
      return bad("\"" + member_ + "\" is " + what);
    return true;
  }
  bool bad(std::string text) {
    problem = std::move(text);
    return false;
  }
  int depth_ = 0;
  bool started_ = false;
  std::string member_;
  std::set<std::string> seen_;
};

const char* kindOf(char first) {
  switch (first) {
    case '{': return "an object";
    case '[': return "a list";
    case '"': return "text";
    case 't':
    case 'f': return "a truth value";
    default: return "a number";
  }
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

bool UtxoListReader::fail(std::string key, std::string text) {
  if (!error_) error_ = UtxoError{std::move(key), std::move(text)};
  state_ = State::kDone;
  return false;
}

// The entry in entry_ is complete: check it and keep what it says.
bool UtxoListReader::element() {
  const std::size_t number = utxos_.size() + 1;
  auto where = [&] { return "entry " + std::to_string(number) + " of the unspent outputs: "; };
  if (entry_.empty()) return fail(kBackendFailure, "json: the list of unspent outputs is malformed");
  if (entry_.front() != '{') return fail(kBackendInvalid, where() + kindOf(entry_.front()) + ", not an object");
  EntryReader reader;
  nlohmann::json::sax_parse(entry_, &reader, nlohmann::json::input_format_t::json, true);
  entry_.clear();
  if (reader.problem) return fail(kBackendInvalid, where() + *reader.problem);
  if (!reader.txid) return fail(kBackendInvalid, where() + "\"txid\" is missing");
  if (!reader.vout) return fail(kBackendInvalid, where() + "\"vout\" is missing");
  if (!reader.satoshis) return fail(kBackendInvalid, where() + "\"satoshis\" is missing");
  if (utxos_.size() == kMaxUtxos)
    return fail(kTooManyOutputs, "the wallet has more than " + std::to_string(kMaxUtxos) +
                                     " unspent outputs, more than one sweep gathers");
  // A copy, not the reader's text: that has grown by doubling and would keep
  // twice the room an id needs for every output.
  utxos_.push_back(Utxo{std::string(*reader.txid), static_cast<std::uint32_t>(*reader.vout), *reader.satoshis});
  return true;
}

bool UtxoListReader::Feed(std::string_view chunk) {
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    const char c = chunk[i];
    switch (state_) {
      case State::kDone:
        return !error_;
      case State::kStart:
        if (isSpace(c)) break;
        if (c == '[') {
          state_ = State::kExpectEntry;
          break;
        }
        // Not a list: kept whole (it is short, or refused for its size) and
        // judged at the end.
        state_ = State::kOther;
        [[fallthrough]];
      case State::kOther:
        if (entry_.size() == kMaxUtxoEntrySize)
          return fail(kBackendFailure, "json: the reply is not a list of unspent outputs");
        entry_ += c;
        break;
      case State::kExpectEntry:
      case State::kAfterEntry:
        if (isSpace(c)) break;
        if (c == ']' && (state_ == State::kAfterEntry || firstEntry_)) {
          state_ = State::kDone;
          break;
        }
        if (state_ == State::kAfterEntry) {
          if (c != ',') return fail(kBackendFailure, "json: the list of unspent outputs is malformed");
          state_ = State::kExpectEntry;
          firstEntry_ = false;
          break;
        }
        firstEntry_ = false;
        state_ = State::kInEntry;
        depth_ = 0;
        inString_ = escaped_ = false;
        [[fallthrough]];
      case State::kInEntry: {
        if (entry_.size() == kMaxUtxoEntrySize)
          return fail(kBackendInvalid, "entry " + std::to_string(utxos_.size() + 1) +
                                           " of the unspent outputs is longer than " +
                                           std::to_string(kMaxUtxoEntrySize) + " bytes");
        bool ends = false;
        if (inString_) {
          if (escaped_) escaped_ = false;
          else if (c == '\\') escaped_ = true;
          else if (c == '"') inString_ = false;
        } else if (c == '"') {
          inString_ = true;
        } else if (c == '{' || c == '[') {
          ++depth_;
        } else if (c == '}' || c == ']') {
          if (depth_ == 0) {
            // A bare value (no object) ends at the list's end.
            if (!element()) return false;
            state_ = State::kDone;
            break;
          }
          ends = --depth_ == 0;
        } else if (depth_ == 0 && (c == ',' || isSpace(c))) {
          if (!element()) return false;
          state_ = State::kAfterEntry;
          --i;  // the comma or space belongs to the list
          break;
        }
        entry_ += c;
        if (ends) {
          if (!element()) return false;
          state_ = State::kAfterEntry;
        }
        break;
      }
    }
  }
  return !error_;
}

UtxoResult UtxoListReader::Finish() {
  if (error_) return std::unexpected(*error_);
  if (state_ == State::kOther || state_ == State::kStart) {
    // A reply that is no list: null stands for none, anything else is refused.
    auto value = util::DecodeJson(entry_);
    if (!value) return std::unexpected(UtxoError{kBackendFailure, value.error().text});
    if (value->is_null()) return std::vector<Utxo>();
    return std::unexpected(UtxoError{kBackendFailure, "json: cannot decode " + DescribeJson(*value) +
                                                          " into a list of unspent outputs"});
  }
  if (state_ != State::kDone)
    return std::unexpected(UtxoError{kBackendFailure, "json: the list of unspent outputs ends early"});
  // Entries were gathered where growing never moves them; the list is made
  // at its exact size once.
  std::vector<Utxo> list;
  list.reserve(utxos_.size());
  while (!utxos_.empty()) {
    list.push_back(std::move(utxos_.front()));
    utxos_.pop_front();
  }
  return list;
}

UtxoResult DecodeUtxos(std::string_view body) {
  UtxoListReader reader;
  reader.Feed(body);
  return reader.Finish();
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

template <typename T, typename Decode>
util::Result<T> fetch(const util::Result<std::string>& url, Decode decode) {
  if (!url) return std::unexpected(url.error());
  auto reply = util::GetJson(*url);
  if (!reply) return std::unexpected(reply.error());
  return decode(*reply);
}

}  // namespace

bool Wallet::Update() {
  auto balance = fetch<BalanceResponse>(ScriptUrl("balance"), DecodeBalance);
  if (!balance) {
    logging::Errorf("Error fetching balance from backend: %s", balance.error().text);
    return false;
  }
  spendable_.store(balance->Spendable);
  maturing_.store(balance->Maturing);
  return true;
}

std::pair<std::uint64_t, std::uint64_t> Wallet::GetBalance() const { return {spendable_.load(), maturing_.load()}; }

UtxoResult Wallet::Utxos() const {
  // A miner paid by a pool for months has hundreds of thousands of outputs,
  // about a hundred bytes of text each: the list is read as it comes and
  // only the entries are kept.
  auto utxos = [&]() -> UtxoResult {
    auto url = ScriptUrl("utxos");
    if (!url) return std::unexpected(UtxoError{kBackendFailure, url.error().text});
    UtxoListReader reader;
    auto got = util::GetStreamed(*url, [&](std::string_view chunk) { return reader.Feed(chunk); });
    auto list = reader.Finish();
    // The reader's reason comes first: it is why the transfer was ended.
    if (!list) return list;
    if (!got) return std::unexpected(UtxoError{kBackendFailure, got.error().text});
    return list;
  }();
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
