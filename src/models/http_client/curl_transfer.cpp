#include "models/http_client/curl_transfer.hpp"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <cstdlib>
#include <unordered_map>

#include "models/http_client/protocols.hpp"
#include "models/http_client/transport_errors.hpp"
#include "utils/white_space.hpp"

namespace plovrek::models::http_client::detail {

// Wakes the reader of an exchange after a change. A woken reader always resumes from a post,
// never inside the send: curl's callbacks send, and a reader resumed inside one could drop the
// exchange, and with it the easy handle, while curl still uses it.
using Wake = boost::asio::experimental::channel<void(boost::system::error_code)>;

// The state of one exchange, all of it on its handle's worker: curl's callbacks and the handle's
// timers fill it, the reader takes from it and sleeps on `wake` between.
struct ExchangeState {
  ExchangeState(const boost::asio::any_io_executor& executor, HttpRequest r)
      : request(std::move(r)), deadline(executor), wake(executor, 1) {}

  HttpRequest request;  // the body must outlive the transfer: curl does not copy it
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};
  bool paused = false;
  std::vector<std::pair<std::string, std::string>> collecting;
  boost::asio::steady_timer deadline;
  std::optional<ResponseHead> head;
  std::string body;
  bool demand = false;  // a reader waits for the next chunk
  bool done = false;    // transfer over (successfully or not)
  bool timed_out = false;
  bool aborted = false;
  std::optional<HttpError> failure;  // the transport's
  Wake wake;

  // A wake while one is pending is dropped: the woken reader looks at the whole state.
  void notify() { wake.try_send(boost::system::error_code{}); }
};

namespace {

void ensure_curl_initialized() {
  static const bool initialized = [] {
    return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  }();
  (void)initialized;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

class Multi : public std::enable_shared_from_this<Multi> {
 public:
  explicit Multi(boost::asio::any_io_executor executor)
      : executor_(std::move(executor)), timer_(executor_) {
    ensure_curl_initialized();
    multi_ = curl_multi_init();
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Multi::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Multi::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }

  ~Multi() {
    for (auto& [easy, state] : active_) release_easy(*state);
    active_.clear();
    curl_multi_cleanup(multi_);
    curl_share_cleanup(share_);
    for (auto& [fd, watch] : watches_) {
      watch->gone = true;
      watch->descriptor.release();
    }
  }

  const boost::asio::any_io_executor& executor() const { return executor_; }

  // The following are called on the handle's worker and never from inside one of curl's
  // callbacks: by the reader, or by a completion of the handle's timers.

  void add(const std::shared_ptr<ExchangeState>& state) {
    if (!has_http_scheme(state->request.url)) {
      fail(*state, unsupported_scheme());
      return;
    }
    CURL* easy = curl_easy_init();
    if (easy == nullptr) {
      fail(*state, transport_error("failed to create a transfer"));
      return;
    }
    state->easy = easy;
    const HttpRequest& request = state->request;
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    limit_to_http(easy);
    if (request.method == "POST") {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
    } else if (request.method != "GET") {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.method != "GET" || !request.body.empty()) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
    }
    for (const auto& [name, value] : request.headers) {
      const std::string line = name + ": " + value;
      state->header_list = curl_slist_append(state->header_list, line.c_str());
    }
    // Without this curl may wait up to a second for "100 Continue" before a large body.
    state->header_list = curl_slist_append(state->header_list, "Expect:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, state->header_list);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, state.get());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, state->error_buffer);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
    // Never follow redirects: the next hop would receive the bearer key and the prompt.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_SHARE, share_);
    // A proxy's CONNECT answer would otherwise look like the head of the answer.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
      curl_easy_setopt(easy, CURLOPT_CAINFO, file);
    }
    if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
      curl_easy_setopt(easy, CURLOPT_CAPATH, dir);
    }
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Multi::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, state.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Multi::on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, state.get());
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Multi::on_open);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Multi::on_close);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
    active_.emplace(easy, state);
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
      active_.erase(easy);
      release_easy(*state);
      fail(*state, transport_error("failed to start the transfer"));
    }
  }

  // Ends the transfer if it is still running.
  void abort(ExchangeState& state) {
    state.deadline.cancel();
    if (state.easy == nullptr) return;
    std::shared_ptr<ExchangeState> keep;
    if (auto found = active_.find(state.easy); found != active_.end()) {
      keep = std::move(found->second);
      active_.erase(found);
    }
    release_easy(state);
    state.aborted = true;
    state.done = true;
    state.notify();
  }

  // A reader asked for data: let a paused transfer continue. curl may hand over the data it held
  // back at once, through on_body.
  void resume(ExchangeState& state) {
    if (state.easy == nullptr || !state.paused) return;
    state.paused = false;
    curl_easy_pause(state.easy, CURLPAUSE_CONT);
    collect_done();
  }

  void arm_deadline(const std::shared_ptr<ExchangeState>& state,
                    std::chrono::milliseconds timeout) {
    if (state->head || state->done) return;
    state->deadline.expires_after(timeout);
    state->deadline.async_wait([weak = weak_from_this(), state](boost::system::error_code ec) {
      auto self = weak.lock();
      if (ec || !self || state->head || state->done) return;
      state->timed_out = true;
      self->abort(*state);
    });
  }

 private:
  struct Watch {
    Watch(const boost::asio::any_io_executor& executor, curl_socket_t socket)
        : descriptor(executor), fd(socket) {}
    boost::asio::posix::stream_descriptor descriptor;
    curl_socket_t fd;
    int mask = 0;
    bool read_pending = false;
    bool write_pending = false;
    bool gone = false;
  };

  void fail(ExchangeState& state, HttpError error) {
    state.done = true;
    state.failure = std::move(error);
    state.notify();
  }

  void release_easy(ExchangeState& state) {
    if (state.easy != nullptr) {
      curl_multi_remove_handle(multi_, state.easy);
      curl_easy_cleanup(state.easy);
      state.easy = nullptr;
    }
    if (state.header_list != nullptr) {
      curl_slist_free_all(state.header_list);
      state.header_list = nullptr;
    }
  }

  void action(curl_socket_t fd, int events) {
    int running = 0;
    curl_multi_socket_action(multi_, fd, events, &running);
    collect_done();
  }

  void collect_done() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* easy = message->easy_handle;
      const CURLcode code = message->data.result;
      auto found = active_.find(easy);
      if (found == active_.end()) continue;
      auto state = found->second;
      active_.erase(found);
      state->deadline.cancel();
      if (code != CURLE_OK) state->failure = curl_failure(code, state->error_buffer);
      release_easy(*state);
      state->done = true;
      state->notify();
    }
  }

  void arm(const std::shared_ptr<Watch>& watch) {
    const auto wait = [this, &watch](boost::asio::posix::descriptor_base::wait_type type,
                                     bool Watch::*pending, int event) {
      (*watch).*pending = true;
      watch->descriptor.async_wait(
          type, [weak = weak_from_this(), watch, pending, event](boost::system::error_code ec) {
            (*watch).*pending = false;
            auto self = weak.lock();
            if (!self || ec || watch->gone) return;
            self->action(watch->fd, event);
            if (!watch->gone) self->arm(watch);
          });
    };
    if ((watch->mask & CURL_POLL_IN) && !watch->read_pending) {
      wait(boost::asio::posix::descriptor_base::wait_read, &Watch::read_pending, CURL_CSELECT_IN);
    }
    if ((watch->mask & CURL_POLL_OUT) && !watch->write_pending) {
      wait(boost::asio::posix::descriptor_base::wait_write, &Watch::write_pending,
           CURL_CSELECT_OUT);
    }
  }

  void forget(curl_socket_t fd) {
    auto found = watches_.find(fd);
    if (found == watches_.end()) return;
    found->second->gone = true;
    found->second->mask = 0;
    // Deregisters the descriptor from the reactor and completes its waits; curl owns the fd.
    found->second->descriptor.release();
    watches_.erase(found);
  }

  static int on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto* self = static_cast<Multi*>(userp);
    if (what == CURL_POLL_REMOVE) {
      self->forget(fd);
      return 0;
    }
    auto& watch = self->watches_[fd];
    if (!watch) {
      watch = std::make_shared<Watch>(self->executor_, fd);
      boost::system::error_code ec;
      watch->descriptor.assign(fd, ec);
      if (ec) {
        self->watches_.erase(fd);
        return -1;
      }
    }
    watch->mask = what;
    self->arm(watch);
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<Multi*>(userp);
    if (timeout_ms <= 0) self->timer_.cancel();
    if (timeout_ms < 0) return 0;
    // curl must not be re-entered from here, so even "now" is a posted action. It is not a timer:
    // arming the earliest timer costs the reactor a system call, and curl asks for "now" at
    // least twice per transfer.
    if (timeout_ms == 0) {
      boost::asio::post(self->executor_, [weak = self->weak_from_this()] {
        if (auto me = weak.lock()) me->action(CURL_SOCKET_TIMEOUT, 0);
      });
      return 0;
    }
    self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    self->timer_.async_wait([weak = self->weak_from_this()](boost::system::error_code ec) {
      auto me = weak.lock();
      if (ec || !me) return;
      me->action(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  // Sockets are opened and closed here so that the reactor registration of a descriptor always
  // ends before its number can be reused.
  static curl_socket_t on_open(void*, curlsocktype, curl_sockaddr* address) {
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    return fd < 0 ? CURL_SOCKET_BAD : fd;
  }

  static int on_close(void* clientp, curl_socket_t fd) {
    static_cast<Multi*>(clientp)->forget(fd);
    return ::close(fd);
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* userp) {
    auto* state = static_cast<ExchangeState*>(userp);
    const std::size_t length = size * count;
    const std::string_view line(data, length);
    if (line.starts_with("HTTP/")) {
      state->collecting.clear();
      return length;
    }
    if (utils::trim_line(line).empty()) {
      long status = 0;
      curl_easy_getinfo(state->easy, CURLINFO_RESPONSE_CODE, &status);
      // The head of an interim (1xx) answer is followed by another one.
      if (status >= 200) {
        ResponseHead head;
        head.status = static_cast<unsigned>(status);
        head.headers = std::move(state->collecting);
        state->collecting.clear();
        state->deadline.cancel();
        state->head = std::move(head);
        state->notify();
      }
      return length;
    }
    if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      state->collecting.emplace_back(lower(utils::trim_line(line.substr(0, colon))),
                                     std::string(utils::trim_line(line.substr(colon + 1))));
    }
    return length;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* userp) {
    auto* state = static_cast<ExchangeState*>(userp);
    const std::size_t length = size * count;
    if (!state->demand) {
      state->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    state->demand = false;
    state->body.append(data, length);
    state->notify();
    return length;
  }

  boost::asio::any_io_executor executor_;
  boost::asio::steady_timer timer_;
  CURLM* multi_ = nullptr;
  CURLSH* share_ = nullptr;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::unordered_map<CURL*, std::shared_ptr<ExchangeState>> active_;
};

std::shared_ptr<Multi> make_multi(boost::asio::any_io_executor executor) {
  return std::make_shared<Multi>(std::move(executor));
}

namespace {

// Waits for curl's side to change something; false when the wait was cancelled.
boost::asio::awaitable<bool> wait_for_change(ExchangeState& state) {
  auto [ec] = co_await state.wake.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return !ec;
}

// An exchange on a curl handle, read on the handle's worker.
class CurlTransfer final : public Transfer {
 public:
  CurlTransfer(std::shared_ptr<Multi> multi, HttpRequest request)
      : multi_(std::move(multi)),
        state_(std::make_shared<ExchangeState>(multi_->executor(), std::move(request))) {
    multi_->add(state_);
  }

  ~CurlTransfer() override { abort(); }

  boost::asio::awaitable<std::expected<ResponseHead, HttpError>> read_head(
      std::chrono::milliseconds timeout) override {
    multi_->arm_deadline(state_, timeout);
    while (true) {
      if (auto outcome = head_outcome()) co_return std::move(*outcome);
      if (!co_await wait_for_change(*state_)) {
        abort();
        co_return std::unexpected(cancelled());
      }
    }
  }

  // The handler is bound to its own executor again: the wake channel cannot post to the
  // type-erased executor of a ChunkHandler.
  void read_chunk(ChunkHandler handler, boost::asio::any_io_executor handler_executor) override {
    auto bound = boost::asio::bind_executor(std::move(handler_executor), std::move(handler));
    boost::asio::async_compose<decltype(bound), void(ChunkRead)>(ReadChunkOp{this}, bound);
  }

  boost::asio::any_io_executor executor() const override { return multi_->executor(); }

  void abort() override {
    if (!state_->done) multi_->abort(*state_);
  }

 private:
  // Takes what is ready and, once, asks the transfer for more; waits on the wake channel between.
  struct ReadChunkOp {
    CurlTransfer* transfer;
    bool asked = false;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}) {
      if (ec) {
        transfer->abort();
        self.complete(ChunkRead(std::unexpect, cancelled()));
        return;
      }
      if (std::optional<ChunkRead> ready = transfer->poll_chunk(asked)) {
        self.complete(std::move(*ready));
        return;
      }
      transfer->state_->wake.async_receive(std::move(self));
    }
  };

  // The head or the failure at hand; nothing while the reader must wait. A plain function: g++ 12
  // miscompiles read_head with these checks written as co_returns inside its loop (the frame is
  // resumed with an unset resume point).
  std::optional<std::expected<ResponseHead, HttpError>> head_outcome() const {
    using Outcome = std::expected<ResponseHead, HttpError>;
    if (state_->head) return Outcome(*state_->head);
    if (state_->timed_out) return Outcome(std::unexpect, timed_out());
    if (state_->failure) return Outcome(std::unexpect, *state_->failure);
    if (state_->aborted) return Outcome(std::unexpect, cancelled());
    if (state_->done) return Outcome(std::unexpect, transport_error("no response head"));
    return std::nullopt;
  }

  // The chunk, end or failure at hand; nothing while the reader must wait. The first call that
  // finds nothing asks the transfer for data.
  std::optional<ChunkRead> poll_chunk(bool& asked) {
    if (!state_->body.empty()) {
      std::string chunk = std::move(state_->body);
      state_->body.clear();
      return ChunkRead(std::optional<std::string>(std::move(chunk)));
    }
    if (state_->failure) return ChunkRead(std::unexpect, *state_->failure);
    if (state_->aborted) return ChunkRead(std::unexpect, cancelled());
    if (state_->done) return ChunkRead(std::optional<std::string>());
    if (asked) return std::nullopt;
    state_->demand = true;
    asked = true;
    multi_->resume(*state_);
    return std::nullopt;
  }

  std::shared_ptr<Multi> multi_;
  std::shared_ptr<ExchangeState> state_;
};

}  // namespace

std::unique_ptr<Transfer> start_curl(const std::shared_ptr<Multi>& multi, HttpRequest request) {
  return std::make_unique<CurlTransfer>(multi, std::move(request));
}

}  // namespace plovrek::models::http_client::detail
