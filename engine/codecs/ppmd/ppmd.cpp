/*
 * Manages the free memory of the PPMd models and wraps the models as byte sources. The heap
 * methods merge adjacent free blocks, give blocks next to the text back to it and work out the
 * memory in use, sharing the free lists and the borders units_start, lo_unit and hi_unit. The make
 * functions check the parameters, then allocate and initialise the model before handing out a
 * PpmdReader, which decodes one symbol per output byte up to the declared size.
 */
#include "engine/codecs/ppmd/ppmd.hpp"

#include "engine/codecs/bit_input.hpp"
#include "engine/base/bytes.hpp"
#include "engine/codecs/ppmd/ppmd_model.hpp"

namespace ombix {
namespace ppmd {

// The free-block gluing of variant H: a doubly linked list of every free
// block, neighbours merged, then sorted back into the size classes.
void Heap::glue_linked() {
    struct __attribute__((packed, may_alias)) Node {
        uint16_t stamp;  // 0 = free; a used unit never starts with 0
        uint16_t nu;
        uint32_t next;
        uint32_t prev;
    };
    auto node = [&](uint32_t r) { return reinterpret_cast<Node*>(ptr(r)); };
    // The list is circular and its head lies at the offset just past size_, so that offset must
    // have room for a Node. Its stamp of 1, set below, stops a merge that reaches it.
    const uint32_t head = align_ + size_;
    uint32_t n = head;
    glue_count = 255;
    for (unsigned i = 0; i < kNumIndexes; ++i) {
        const auto nu = static_cast<uint16_t>(units(i));
        uint32_t next = free_list_[i];
        free_list_[i] = 0;
        while (next != 0) {
            Node* nd = node(next);
            nd->next = n;
            node(n)->prev = next;
            n = next;
            // The old link occupies the same four bytes as stamp and nu, so it is read before they
            // are written.
            next = get32(reinterpret_cast<uint8_t*>(nd));
            nd->stamp = 0;
            nd->nu = nu;
        }
    }
    node(head)->stamp = 1;
    node(head)->next = n;
    node(n)->prev = head;
    // The gap between lo_unit and hi_unit is on no free list; marking it used keeps a block that
    // ends at lo_unit from merging into it.
    if (lo_unit != hi_unit) reinterpret_cast<Node*>(lo_unit)->stamp = 1;

    while (n != head) {
        Node* nd = node(n);
        uint32_t nu = nd->nu;
        for (;;) {
            // Looks at the block right behind this one in memory: 3 units followed by a free block
            // of 2 become 5, and the search goes on 5 units ahead. A total of 0x10000 or more
            // would not fit the 16-bit nu.
            Node* nd2 = node(n + nu * kUnitSize);
            nu += nd2->nu;
            if (nd2->stamp != 0 || nu >= 0x10000) break;
            node(nd2->prev)->next = nd2->next;
            node(nd2->next)->prev = nd2->prev;
            nd->nu = static_cast<uint16_t>(nu);
        }
        // Read only after merging, since the block just absorbed may have been the next one in the
        // list.
        n = nd->next;
    }
    for (n = node(head)->next; n != head;) {
        Node* nd = node(n);
        uint32_t next = nd->next;
        refill_lists(reinterpret_cast<uint8_t*>(nd), nd->nu);
        n = next;
    }
}

// The gluing of variant I: free blocks carry a stamp of all ones and their
// size, so each merges with the free blocks that follow it.
void Heap::glue_stamped() {
    // Node: stamp u32 at 0, next u32 at 4, nu u32 at 8.
    uint32_t head = 0;
    uint8_t* prev = reinterpret_cast<uint8_t*>(&head);
    glue_count = 1u << 13;
    // stamps_ counts the free blocks of each size class, and the lists are emptied here.
    stamps_.fill(0);
    if (lo_unit != hi_unit) put32(lo_unit, 0);
    for (unsigned i = 0; i < kNumIndexes; ++i) {
        uint32_t next = free_list_[i];
        free_list_[i] = 0;
        while (next != 0) {
            uint8_t* nd = ptr(next);
            // A size of 0 marks a block already absorbed by another one. It stays on its old list,
            // and its link is still followed.
            if (get32(nd + 8) != 0) {
                put32(prev, next);
                prev = nd + 4;
                for (;;) {
                    uint8_t* nd2 = nd + bytes(get32(nd + 8));
                    if (get32(nd2) != kEmpty) break;
                    put32(nd + 8, get32(nd + 8) + get32(nd2 + 8));
                    put32(nd2 + 8, 0);
                }
            }
            next = get32(nd + 4);
        }
    }
    put32(prev, 0);
    while (head != 0) {
        uint8_t* nd = ptr(head);
        head = get32(nd + 4);
        unsigned nu = get32(nd + 8);
        // A block can be absorbed after it was put on the new list, so sizes of 0 turn up here
        // too.
        if (nu != 0) refill_lists(nd, nu);
    }
}

void Heap::special_free_unit(void* p) {
    // A unit at the very bottom of the unit area goes to the text by raising units_start instead
    // of joining a free list.
    if (static_cast<uint8_t*>(p) != units_start) insert_node(p, 0);
    else units_start += kUnitSize;
}

// Moves a symbol table to a lower free block near the text, so cutting the
// tree leaves room for the text to grow.
void* Heap::move_units_up(void* old_ptr, unsigned nu) {
    unsigned indx = index(nu);
    auto* old = static_cast<uint8_t*>(old_ptr);
    // Moves only a table within 16 KiB of units_start, and only if the first free block of its
    // class does not lie below it. An empty list holds 0, which is below the table's offset, so
    // remove_node is not reached then.
    if (old > units_start + 16 * 1024 || ref(old) > free_list_[indx]) return old_ptr;
    void* p = remove_node(indx);
    std::memcpy(p, old, bytes(nu));
    if (old != units_start) insert_node(old, indx);
    else units_start += bytes(units(indx));
    return p;
}

// Gives the free blocks right above the text back to the text area.
void Heap::expand_text_area() {
    std::array<uint32_t, kNumIndexes> count{};
    if (lo_unit != hi_unit) put32(lo_unit, 0);
    uint8_t* nd = units_start;
    // Walks the free blocks that adjoin units_start, clearing each stamp and counting it by class:
    // blocks of 2 and 3 units move units_start up by 5 units. The zero put at lo_unit ends the
    // walk there.
    while (get32(nd) == kEmpty) {
        uint32_t nu = get32(nd + 8);
        put32(nd, 0);
        if (nu == 0 || nu > 128) break;  // only a broken heap looks like this
        count[index(nu)]++;
        nd += bytes(nu);
    }
    units_start = nd;
    // The blocks taken are still linked in their lists. Those with a cleared stamp are unlinked
    // until the count for the class is used up.
    for (unsigned i = 0; i < kNumIndexes; ++i) {
        uint8_t* link = reinterpret_cast<uint8_t*>(&free_list_[i]);
        while (count[i] != 0) {
            uint8_t* n = ptr(get32(link));
            while (get32(n) == 0) {
                put32(link, get32(n + 4));
                n = ptr(get32(link));
                stamps_[i]--;
                if (--count[i] == 0) break;
            }
            link = n + 4;
        }
    }
}

uint32_t Heap::used_memory() const {
    uint32_t v = 0;
    for (unsigned i = 0; i < kNumIndexes; ++i) v += stamps_[i] * units(i);
    return size_ - static_cast<uint32_t>(hi_unit - lo_unit) - static_cast<uint32_t>(units_start - text) - bytes(v);
}

}  // namespace ppmd

namespace {

constexpr uint32_t kMinMemory = 1u << 11;
constexpr uint32_t kMaxMemory = 0xFFFFFFFFu - 12 * 3;

// Symbols until the unpacked size; the range coder starts on the first read.
template <class Model, class Coder>
class PpmdReader final : public DecoderSource {
public:
    PpmdReader(ByteSourcePtr packed, uint64_t size) : in_(std::move(packed)), rc_(in_), left_(size) {}
    Model model;

private:
    size_t produce(std::span<uint8_t> out) override {
        if (!started_) {
            started_ = true;
            // An empty stream never starts the range coder, so it needs no input at all.
            if (left_ > 0 && !rc_.init()) return stop("PPMd data does not start right", 0);
        }
        size_t n = 0;
        while (n < out.size() && left_ > 0) {
            int sym = model.decode(rc_);
            // Checked before the symbol is stored, so a byte decoded from missing input is not put
            // out; the n bytes before it still are.
            if (in_.overrun() || rc_.bad() || sym < 0) {
                return stop(sym == -1 ? "PPMd data ends before its size" : "PPMd data is damaged", n);
            }
            out[n++] = static_cast<uint8_t>(sym);
            --left_;
        }
        return n;
    }

    size_t stop(const char* why, size_t n) {
        // A read error of the source comes first, then input that ran out; only otherwise is the
        // caller's reason used.
        if (in_.error()) set_error(*in_.error());
        else if (in_.overrun()) set_corrupt("compressed data ends early");
        else set_corrupt(why);
        return n;
    }

    // Must stay declared before rc_, which is constructed from it.
    ppmd::ByteIn in_;
    Coder rc_;
    uint64_t left_;
    bool started_ = false;
};

EngineError out_of_memory(uint32_t memory) {
    return EngineError::io(IoError(IoKind::OutOfMemory, "cannot reserve " + std::to_string(memory >> 20) + " MiB for PPMd"));
}

}  // namespace

Result<ByteSourcePtr> make_ppmd_i_reader(ByteSourcePtr packed, uint64_t size, unsigned order, uint32_t memory,
                                         unsigned restore_method) {
    if (order < 2 || order > ppmd::kMaxOrderI || memory < kMinMemory || memory > kMaxMemory)
        return fail(EngineError::corrupt("invalid PPMd parameters"));
    if (restore_method > 1)
        return fail(EngineError::unsupported("PPMd restoration method " + std::to_string(restore_method)));
    auto r = std::make_unique<PpmdReader<ppmd::ModelI, ppmd::RangeDecoderI>>(std::move(packed), size);
    if (!r->model.allocate(memory)) return fail(out_of_memory(memory));
    r->model.init(order, restore_method);
    return r;
}

Result<ByteSourcePtr> make_zip_ppmd_reader(ByteSourcePtr packed, uint64_t size) {
    uint8_t word[2];
    if (auto st = io::read_exact(*packed, word); !st) return fail(EngineError::from_io(st.error()));
    // Bits 0 to 3 hold the order less one, bits 4 to 11 the MiB less one and the top four the
    // restoration method: 0x0317 gives order 8, 50 MiB and method 0. A low nibble of 0 means order
    // 1, which make_ppmd_i_reader refuses.
    const unsigned v = le16(word);
    const unsigned order = (v & 0x0F) + 1;
    const uint32_t memory = (((v >> 4) & 0xFF) + 1) << 20;
    return make_ppmd_i_reader(std::move(packed), size, order, memory, v >> 12);
}

Result<ByteSourcePtr> make_ppmd_h_reader(ByteSourcePtr packed, uint64_t size, unsigned order, uint32_t memory) {
    if (order < 2 || order > ppmd::kMaxOrderH || memory < kMinMemory || memory > kMaxMemory)
        return fail(EngineError::corrupt("invalid PPMd parameters"));
    auto r = std::make_unique<PpmdReader<ppmd::ModelH, ppmd::RangeDecoder7z>>(std::move(packed), size);
    if (!r->model.allocate(memory)) return fail(out_of_memory(memory));
    r->model.init(order);
    return r;
}

}  // namespace ombix
