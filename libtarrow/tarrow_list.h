// The caches' doubly linked lists: new entries in front.
#pragma once
#include <stdlib.h>

namespace tarrow {

template <typename T>
T* list_push_front(T*& p_head) {
  T* e = static_cast<T*>(calloc(1, sizeof(T)));
  if (!e) return nullptr;
  e->next = p_head;
  if (p_head) p_head->previous = e;
  p_head = e;
  return e;
}

// Frees every entry; p_free_texts releases the entry's own texts.
template <typename T, typename F>
void list_free(T*& p_head, F p_free_texts) {
  while (p_head) {
    T* next = p_head->next;
    p_free_texts(p_head);
    free(p_head);
    p_head = next;
  }
}

}  // namespace tarrow
