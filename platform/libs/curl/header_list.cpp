#include "platform/libs/curl/header_list.h"

namespace rc::curl {

HeaderList& HeaderList::operator=(HeaderList&& other) noexcept {
  if (this != &other) {
    curl_slist_free_all(head_);
    head_ = std::exchange(other.head_, nullptr);
    size_ = std::exchange(other.size_, 0);
    ok_ = std::exchange(other.ok_, true);
  }
  return *this;
}

void HeaderList::Append(const char* line) {
  // libcurl copies line; on failure it returns null and leaves the list as it was.
  curl_slist* head = curl_slist_append(head_, line);
  if (head == nullptr) {
    ok_ = false;
    return;
  }
  head_ = head;
  ++size_;
}

}  // namespace rc::curl
