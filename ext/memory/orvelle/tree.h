// The block tree's native core: a red-black tree of records keyed by size, one tree node per distinct size, with
// further blocks of a size on a singly linked chain of entries behind its tree node. Plain C++, no host dependency:
// a block is an opaque pointer that the caller owns through the record or entry that holds it.
//
// Concurrency. One writer at a time changes the tree, inside a write section bracketed by two increments of the
// sequence counter (odd while a change is in progress). Readers walk the tree without any lock and accept a result
// only when the counter was even before the walk and unchanged after it (a seqlock). Everything a walk loads
// (root, left, right, next, size, the counter) is atomic: links are stored with release and loaded with acquire, so
// a walk that reads any link written by a write section also sees that section's first increment when it re-reads
// the counter, and a record reached through a link is seen fully initialised.
//
// The orders are chosen against the C++ memory model, which is what weakly ordered processors (ARM) honour, not
// against x86's stronger ordering. In short, for a reader that loaded the counter as S (even) before its walk:
// - S came from a section's closing increment (a release store) read by an acquire load: the walk sees every
//   change of that section and of all before it;
// - if the walk loads any link stored by a later section, that load (acquire) reads a release store which the
//   section's opening increment precedes, so the validating load (acquire, and after the walk's acquire loads in
//   program order) sees the counter moved on: the result is thrown away;
// - if the walk loads no such link, every link it followed is as of S: a consistent tree.
// Sizes are loaded relaxed: a record's size is written once, before the release store that links the record, and
// never changes while a reader can reach it.
//
// Reclamation. A walk may be standing on a record that a writer unlinks. Readers register in `readers_` for the
// whole time they may touch records; a writer that unlinks a record frees it at once only when its read-modify-write
// of `readers_` finds no reader, and otherwise parks it on a deferred list that is freed by a later write section
// that finds none (or by the destructor). Because registration and the writer's check are both read-modify-writes
// of the same atomic, either the writer sees the reader, or the reader's registration synchronises with the
// writer's check and so every later load of the reader sees the unlink.
//
// "The exclusive lock" below is what serialises writers with each other and with the readers' validation (the
// interpreter lock in the extension, a mutex in the C++ tests). Write operations, reclamation, statistics walks and
// any access to a record's `block`, `color`, `parent` or `timestamp` run holding it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>

namespace korvane::memory::orvelle {

enum : std::uint32_t { kRed = 0, kBlack = 1 };

// One stored block: the first block of a size is held by the size's tree node (a Record), each further one by an
// entry on the chain behind it. A pool stores many blocks of few sizes, so most blocks are chain entries, and an
// entry is half a tree node.
struct Entry {
  void* block;
  std::atomic<Entry*> next{nullptr};  // the next, older block of the size
  std::uint64_t timestamp;
  // Writer-only. Of a tree node's own entry while the node is in the tree: the node's colour. Of anything that has
  // left the tree: the link of the release list or of the deferred list. (Readers never touch either.)
  union {
    std::uint32_t color;
    Entry* spare;
  };

  Entry(void* b, std::uint64_t ts) : block(b), timestamp(ts), spare(nullptr) {}
};

// A tree node, reachable from the root through left and right. Its own block is its `head` entry, which also starts
// the chain of the size's further blocks; placed first, so that a node and its head share an address, which the
// release and deferred lists (of entries) rely on to free either kind alike.
struct Record {
  Entry head;
  Record* parent = nullptr;  // writer-only
  std::atomic<Record*> left{nullptr};
  std::atomic<Record*> right{nullptr};
  std::atomic<std::uint64_t> size;  // never changes while a reader can reach the record

  Record(std::uint64_t s, void* b, std::uint64_t ts) : head(b, ts), size(s) { head.color = kRed; }
};

static_assert(std::is_standard_layout_v<Record> && offsetof(Record, head) == 0, "a node's head shares its address");
static_assert(sizeof(Entry) <= 32 && sizeof(Record) <= 64, "the allocator's size classes that the layout aims at");

// Where records come from. The functions must be callable wherever records are made or freed (with the exclusive
// lock held).
struct Allocator {
  void* (*allocate)(std::size_t);
  void (*release)(void*);
};

// Records and entries that left the tree together (clear, destruction), in the order their blocks are to be
// released: post-order over the tree nodes, and for each node first its chain entries from the head, then the node
// itself (by its head entry). Linked by `spare`.
struct ReleaseList {
  Entry* head = nullptr;
  bool shared = false;  // a reader may still reach these records: park them instead of freeing them
};

// The result of a walk made without the exclusive lock.
struct Found {
  Record* node;
  bool complete;  // false when the walk ran longer than any valid tree allows: an inconsistent read
};

class Tree {
 public:
  // A red-black tree of n nodes is at most 2*log2(n+1) high, which is below 128 for any n that fits in memory.
  // A longer walk can only come from a concurrently changing tree.
  static constexpr int kMaxWalk = 128;

  explicit Tree(Allocator allocator) noexcept : alloc_(allocator) {}
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;
  // The caller has taken back every linked record (detach_all) and no reader is registered.
  ~Tree() { free_parked(); }

  // ---- records

  // A new unlinked tree node (red, no links), or null when the allocator fails.
  Record* make_record(std::uint64_t size, void* block, std::uint64_t timestamp) noexcept {
    void* mem = alloc_.allocate(sizeof(Record));
    return mem != nullptr ? new (mem) Record(size, block, timestamp) : nullptr;
  }

  // A new unlinked chain entry, or null when the allocator fails.
  Entry* make_entry(void* block, std::uint64_t timestamp) noexcept {
    void* mem = alloc_.allocate(sizeof(Entry));
    return mem != nullptr ? new (mem) Entry(block, timestamp) : nullptr;
  }

  // Acquire: a root read outside the exclusive lock is seen fully initialised (see the walks below).
  Record* root() const noexcept { return root_.load(std::memory_order_acquire); }
  // Relaxed: for the writer and for tests that hold the exclusive lock, which orders it with every increment.
  std::uint64_t sequence() const noexcept { return seq_.load(std::memory_order_relaxed); }
  std::size_t parked_count() const noexcept {
    std::size_t n = 0;
    for (Entry* e = parked_; e != nullptr; e = e->spare) ++n;
    return n;
  }

  // ---- write sections (exclusive lock held, one writer at a time)

  // Only the writer changes the counter, so a plain load and store make the increment. The store may be relaxed:
  // it is sequenced before the section's first link store, a release store, so a reader that acquires any link the
  // section stores also sees this increment; and a reader that sees none of them read a tree as of the last even
  // value, whatever it reads of the counter.
  void begin_write() noexcept { seq_.store(seq_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }

  // Ends the section (counter even again) and frees the deferred records if no reader can still hold them.
  // Release: a reader whose opening acquire load reads this value sees every change of the section.
  void end_write() noexcept {
    seq_.store(seq_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    if (parked_ != nullptr && no_readers()) free_parked();
  }

  // The tree node of exactly `size`, or null. Writer side: the tree cannot change under it.
  Record* find_exact(std::uint64_t size) const noexcept {
    Record* n = link(root_);
    while (n != nullptr) {
      std::uint64_t s = n->size.load(std::memory_order_relaxed);
      if (size == s) return n;
      n = link(size < s ? n->left : n->right);
    }
    return nullptr;
  }

  // The tree node with the smallest size >= `size`, or null. Writer side.
  Record* find_best_fit(std::uint64_t size) const noexcept {
    Record* best = nullptr;
    for (Record* n = link(root_); n != nullptr;) {
      std::uint64_t s = n->size.load(std::memory_order_relaxed);
      if (s < size) {
        n = link(n->right);
      } else {
        if (best == nullptr || s < best->size.load(std::memory_order_relaxed)) best = n;
        n = link(n->left);
      }
    }
    return best;
  }

  // Links a new chain entry behind `node`, the tree node of its size: it becomes the first of the chain, ahead of
  // older entries.
  void link_entry(Record* node, Entry* entry) noexcept {
    set(entry->next, link(node->head.next));
    set(node->head.next, entry);
  }

  // Links a new tree node, of a size the tree does not hold, and restores the red-black properties.
  void link_record(Record* node) noexcept {
    Record* cur = link(root_);
    if (cur == nullptr) {
      node->head.color = kBlack;
      set(root_, node);
      return;
    }
    std::uint64_t size = node->size.load(std::memory_order_relaxed);
    for (;;) {
      std::atomic<Record*>& slot = size < cur->size.load(std::memory_order_relaxed) ? cur->left : cur->right;
      Record* child = link(slot);
      if (child == nullptr) {
        node->parent = cur;
        set(slot, node);
        break;
      }
      cur = child;
    }
    fixup_insert(node);
  }

  // Removes the first block of a tree node's size and returns it (the caller takes over the reference the record
  // held). With a chain, the chain's head is promoted: the tree node takes over its block and stays in place;
  // otherwise the tree node itself is removed with rebalancing.
  void* take_first(Record* node) noexcept {
    void* block = node->head.block;
    Entry* e = link(node->head.next);
    if (e != nullptr) {
      set(node->head.next, link(e->next));
      node->head.block = e->block;
      reclaim(e);
    } else {
      delete_node(node);
      reclaim(&node->head);
    }
    return block;
  }

  // Removes chain entry `entry`, whose predecessor in the chain (the tree node's head or an entry) is `prev`, and
  // returns its block.
  void* unlink_entry(Entry* prev, Entry* entry) noexcept {
    set(prev->next, link(entry->next));
    void* block = entry->block;
    reclaim(entry);
    return block;
  }

  // Takes every record out of the tree at once and hands them back in release order. The tree is empty afterwards.
  ReleaseList detach_all() noexcept {
    ReleaseList list;
    Record* top = link(root_);
    if (top == nullptr) return list;
    set(root_, static_cast<Record*>(nullptr));
    Entry** tail = &list.head;
    collect_post_order(top, tail);
    *tail = nullptr;
    list.shared = !no_readers();
    return list;
  }

  // Pops the next record of a release list, frees it (or parks it when readers may still hold it) and returns its
  // block. The list is private to its caller, so this may be interleaved with host code that uses the tree.
  void* release_front(ReleaseList& list) noexcept {
    Entry* e = list.head;
    list.head = e->spare;
    void* block = e->block;
    if (list.shared) {
      park(e);
    } else {
      alloc_.release(e);
    }
    return block;
  }

  // ---- readers (no lock for the walk)

  // Registration brackets every touch of a record by a reader, from before its first load of the counter to after
  // its last access of a found record. Read-modify-writes of the one atomic that the writers' check (no_readers)
  // also modifies: in its modification order either the registration comes first, and the writer sees a reader and
  // parks what it unlinks, or the writer's check comes first, and the registration (an acquire as part of seq_cst)
  // reads from it and so sees every unlink before it. The deregistration (a release) orders the reader's last
  // access of a record before a writer's check that finds no reader and frees it.
  void reader_enter() noexcept { readers_.fetch_add(1, std::memory_order_seq_cst); }
  void reader_exit() noexcept { readers_.fetch_sub(1, std::memory_order_seq_cst); }

  // Acquire: the walk's loads come after it, and an even value from end_write brings that section's changes.
  std::uint64_t read_begin() const noexcept { return seq_.load(std::memory_order_acquire); }

  // True when no write section started since `read_begin` returned `start` (which must have been even). Acquire,
  // after the walk's acquire loads: none of them can be moved after it, and a link they read from a later section
  // makes this load see that section's opening increment.
  bool read_validate(std::uint64_t start) const noexcept { return seq_.load(std::memory_order_acquire) == start; }

  // The walks load links with acquire (a record reached is seen as its writer initialised it, and the validation
  // sees any section whose links were read) and sizes relaxed (written before the record was linked, never changed
  // while it can be reached).
  Found search_exact(std::uint64_t size) const noexcept {
    Record* n = root_.load(std::memory_order_acquire);
    for (int steps = 0; n != nullptr; ++steps) {
      if (steps == kMaxWalk) return {nullptr, false};
      std::uint64_t s = n->size.load(std::memory_order_relaxed);
      if (size == s) return {n, true};
      n = (size < s ? n->left : n->right).load(std::memory_order_acquire);
    }
    return {nullptr, true};
  }

  Found search_best_fit(std::uint64_t size) const noexcept {
    Record* best = nullptr;
    Record* n = root_.load(std::memory_order_acquire);
    for (int steps = 0; n != nullptr; ++steps) {
      if (steps == kMaxWalk) return {nullptr, false};
      std::uint64_t s = n->size.load(std::memory_order_relaxed);
      if (s < size) {
        n = n->right.load(std::memory_order_acquire);
      } else {
        if (best == nullptr || s < best->size.load(std::memory_order_relaxed)) best = n;
        n = n->left.load(std::memory_order_acquire);
      }
    }
    return {best, true};
  }

  // The number of blocks of a found tree node's size: the node plus its chain. Chains are acyclic also while they
  // change (an entry's `next` always leads to an older entry), so the count ends. Acquire, as for the walks' links.
  static std::size_t block_count(const Record* node) noexcept {
    std::size_t n = 1;
    for (Entry* e = node->head.next.load(std::memory_order_acquire); e != nullptr;
         e = e->next.load(std::memory_order_acquire))
      ++n;
    return n;
  }

  // ---- statistics (exclusive lock held; the tree is consistent)

  // 0 for an empty subtree, else 1 + the larger height of the two subtrees. Counts tree nodes only.
  static int height(const Record* node) noexcept {
    if (node == nullptr) return 0;
    int l = height(link(node->left));
    int r = height(link(node->right));
    return (l > r ? l : r) + 1;
  }

  // Calls visit(size, blocks) for each tree node in pre-order; stops and returns false when visit does.
  template <class Visit>
  static bool pre_order(const Record* node, Visit&& visit) {
    if (node == nullptr) return true;
    return visit(node->size.load(std::memory_order_relaxed), block_count(node)) && pre_order(link(node->left), visit) &&
           pre_order(link(node->right), visit);
  }

  // Calls visit(block) for each stored block; stops at the first non-zero result and returns it.
  template <class Visit>
  static int for_each_block(const Record* node, Visit&& visit) {
    for (; node != nullptr; node = link(node->right)) {
      for (const Entry* e = &node->head; e != nullptr; e = link(e->next))
        if (int r = visit(e->block)) return r;
      if (int r = for_each_block(link(node->left), visit)) return r;
    }
    return 0;
  }

 private:
  // Loads of the writer and of the statistics walks: relaxed, as only writers change links and every one of them
  // held the exclusive lock, which orders its stores before any later holder's loads.
  template <class T>
  static T* link(const std::atomic<T*>& field) noexcept {
    return field.load(std::memory_order_relaxed);
  }
  // Release: the record or entry linked, and the section's opening increment, are seen by a reader that acquires
  // the link.
  template <class T>
  static void set(std::atomic<T*>& field, T* value) noexcept {
    field.store(value, std::memory_order_release);
  }
  static std::uint32_t& color(Record* n) noexcept { return n->head.color; }
  static std::uint32_t color_of(const Record* n) noexcept { return n != nullptr ? n->head.color : kBlack; }

  // A read-modify-write, not a load: it reads the latest registration (a load may read an older value of the
  // modification order and miss a reader that has just registered), and when it finds none it synchronises with the
  // last reader's deregistration, so that reader's accesses are over before the record is freed.
  bool no_readers() noexcept { return readers_.fetch_add(0, std::memory_order_seq_cst) == 0; }

  // An entry, or a tree node by its head, that has left the tree: the allocation starts at the entry either way.
  void park(Entry* e) noexcept {
    e->spare = parked_;
    parked_ = e;
  }

  // Called after `e` (an entry, or a tree node's head) has been unlinked.
  void reclaim(Entry* e) noexcept {
    if (no_readers()) {
      alloc_.release(e);
    } else {
      park(e);
    }
  }

  void free_parked() noexcept {
    Entry* e = parked_;
    parked_ = nullptr;
    while (e != nullptr) {
      Entry* next = e->spare;
      alloc_.release(e);
      e = next;
    }
  }

  static void append(Entry**& tail, Entry* e) noexcept {
    *tail = e;
    tail = &e->spare;
  }

  // Reads a node's links before its head joins the list, whose link takes the place of the node's colour.
  static void collect_post_order(Record* node, Entry**& tail) noexcept {
    if (node == nullptr) return;
    collect_post_order(link(node->left), tail);
    collect_post_order(link(node->right), tail);
    for (Entry* e = link(node->head.next); e != nullptr; e = link(e->next)) append(tail, e);
    append(tail, &node->head);
  }

  // The mirror-image cases of the algorithms differ only in which side they take: `side` true is right.
  static std::atomic<Record*>& child(Record* n, bool side) noexcept { return side ? n->right : n->left; }

  // Rotates x towards `side`: its child y on the other side takes x's place, and x becomes y's child on `side`.
  // rotate(x, false) is the left rotation, rotate(x, true) the right one.
  void rotate(Record* x, bool side) noexcept {
    Record* y = link(child(x, !side));
    Record* inner = link(child(y, side));
    set(child(x, !side), inner);
    if (inner != nullptr) inner->parent = x;
    replace_child(x, y);
    set(child(y, side), x);
    x->parent = y;
  }

  // Puts `v` where `u` hangs (the root, or u's slot in its parent) and gives v u's parent.
  void replace_child(Record* u, Record* v) noexcept {
    Record* p = u->parent;
    if (p == nullptr) {
      set(root_, v);
    } else if (u == link(p->left)) {
      set(p->left, v);
    } else {
      set(p->right, v);
    }
    if (v != nullptr) v->parent = p;
  }

  static Record* minimum(Record* n) noexcept {
    for (Record* l = link(n->left); l != nullptr; l = link(n->left)) n = l;
    return n;
  }

  void fixup_insert(Record* z) noexcept {
    while (z->parent != nullptr && color(z->parent) == kRed) {
      Record* p = z->parent;
      Record* g = p->parent;
      bool side = p == link(g->right);  // p's side below g; the uncle is on the other one
      Record* u = link(child(g, !side));
      if (u != nullptr && color(u) == kRed) {
        color(p) = kBlack;
        color(u) = kBlack;
        color(g) = kRed;
        z = g;
        continue;
      }
      if (z == link(child(p, !side))) {
        z = p;
        rotate(z, side);
      }
      color(z->parent) = kBlack;
      color(z->parent->parent) = kRed;
      rotate(z->parent->parent, !side);
    }
    color(link(root_)) = kBlack;
  }

  // Unlinks tree node z (which has no chain). x is what moves into the removed position (possibly an empty slot)
  // and xp its new parent.
  void delete_node(Record* z) noexcept {
    std::uint32_t removed_color = color(z);
    Record* x;
    Record* xp;
    Record* zl = link(z->left);
    Record* zr = link(z->right);
    if (zl == nullptr) {
      x = zr;
      xp = z->parent;
      replace_child(z, zr);
    } else if (zr == nullptr) {
      x = zl;
      xp = z->parent;
      replace_child(z, zl);
    } else {
      Record* y = minimum(zr);
      removed_color = color(y);
      x = link(y->right);
      if (y->parent == z) {
        xp = y;
      } else {
        xp = y->parent;
        replace_child(y, x);
        set(y->right, zr);
        zr->parent = y;
      }
      replace_child(z, y);
      set(y->left, zl);
      zl->parent = y;
      color(y) = color(z);
    }
    if (removed_color == kBlack) fixup_delete(x, xp);
  }

  void fixup_delete(Record* x, Record* xp) noexcept {
    while (x != link(root_) && color_of(x) == kBlack) {
      // x's side below xp (left also when x is an empty slot and xp's left is empty); w is x's sibling, a tree
      // node while the properties held before the removal.
      bool side = x != link(xp->left);
      Record* w = link(child(xp, !side));
      if (color(w) == kRed) {
        color(w) = kBlack;
        color(xp) = kRed;
        rotate(xp, side);
        w = link(child(xp, !side));
      }
      if (color_of(link(w->left)) == kBlack && color_of(link(w->right)) == kBlack) {
        color(w) = kRed;
        x = xp;
        xp = x->parent;
        continue;
      }
      if (color_of(link(child(w, !side))) == kBlack) {
        color(link(child(w, side))) = kBlack;
        color(w) = kRed;
        rotate(w, !side);
        w = link(child(xp, !side));
      }
      color(w) = color(xp);
      color(xp) = kBlack;
      color(link(child(w, !side))) = kBlack;
      rotate(xp, side);
      x = link(root_);
    }
    if (x != nullptr) color(x) = kBlack;
  }

  Allocator alloc_;
  std::atomic<Record*> root_{nullptr};
  std::atomic<std::uint64_t> seq_{0};
  std::atomic<std::uint64_t> readers_{0};
  Entry* parked_ = nullptr;  // unlinked entries and nodes that a registered reader may still reach, linked by `spare`
};

}  // namespace korvane::memory::orvelle
