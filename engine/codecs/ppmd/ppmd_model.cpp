// The PPMd model of variants H and I. They share the context tree, the
// symbol coding and most of the update rules; where they differ the code
// says which variant does what.
#include "engine/codecs/ppmd/ppmd_model.hpp"

namespace ombix::ppmd {

namespace {
constexpr unsigned kRestoreRestart = 0;
unsigned high_bit_flag(uint8_t symbol) { return symbol >= 0x40 ? 8 : 0; }
}  // namespace

// Fills two lookup tables that turn symbol counts into small classes. The ns2bsindx_ values are
// even and at most 6, which leaves the lowest bit free for prev_success_ when bin_prob() adds them
// up.
template <bool I>
Model<I>::Model() : heap_(I) {
    ns2bsindx_[0] = 0;
    ns2bsindx_[1] = 2;
    std::fill(ns2bsindx_.begin() + 2, ns2bsindx_.begin() + 11, 4);
    std::fill(ns2bsindx_.begin() + 11, ns2bsindx_.end(), 6);
    // Classes of symbol counts: single counts first, then ever longer runs.
    const unsigned singles = I ? 5 : 3;
    const unsigned end = I ? 260 : 256;
    unsigned i = 0;
    for (; i < singles; ++i) ns2indx_[i] = static_cast<uint8_t>(i);
    for (unsigned m = i, k = 1; i < end; ++i) {
        ns2indx_[i] = static_cast<uint8_t>(m);
        // Each further class is one value longer than the one before: in variant H, 3 maps to
        // class 3, 4 and 5 to class 4, and 6 to 8 to class 5.
        if (--k == 0) k = (++m) - (singles - 1);
    }
}

// The heap must have been allocated before, because restart() writes the first context into it,
// and max_order_ must be set first, because restart() reads it.
template <bool I>
void Model<I>::init(unsigned max_order, unsigned restore_method) {
    max_order_ = max_order;
    restore_method_ = restore_method;
    restart();
    // At this shift See::update() changes nothing. The record stands in for contexts with all 256
    // symbols, where make_esc_freq() gives a fixed escape count of 1.
    dummy_see_.shift = kPeriodBits;
    dummy_see_.summ = 0;
    dummy_see_.count = 64;
}

// The scan has no end test, so the symbol must be in the table and c must hold more than one
// symbol.
template <bool I>
State* Model<I>::find(Ctx* c, uint8_t symbol) const {
    State* s = stats(c);
    while (s->symbol != symbol) ++s;
    return s;
}

// Empties the heap and builds the root context with all 256 symbols at count 1, then sets the
// adaptive tables back to their start values. All earlier context and state pointers are void
// afterwards.
template <bool I>
void Model<I>::restart() {
    heap_.reset();
    order_fall_ = max_order_;
    // Order 6 gives -7, any order from 12 up gives -13. While the run length is negative,
    // bin_prob() picks the other half of its slots.
    run_length_ = init_rl_ = -static_cast<int32_t>(max_order_ < 12 ? max_order_ : 12) - 1;
    prev_success_ = 0;

    heap_.hi_unit -= kUnitSize;
    min_ctx_ = max_ctx_ = reinterpret_cast<Ctx*>(heap_.hi_unit);
    min_ctx_->suffix = 0;
    min_ctx_->set_count(256);
    if constexpr (I) min_ctx_->flags = 0;
    // The 256 counts of 1 plus 1 for the escape.
    min_ctx_->summ_freq = 256 + 1;
    found_ = reinterpret_cast<State*>(heap_.lo_unit);
    // A 12-byte unit holds two 6-byte states, so 256 symbols take 128 units.
    heap_.lo_unit += Heap::bytes(256 / 2);
    min_ctx_->stats = heap_.ref(found_);
    for (unsigned i = 0; i < 256; ++i) {
        found_[i].symbol = static_cast<uint8_t>(i);
        found_[i].freq = 1;
        found_[i].set_successor(0);
    }
    if constexpr (I) {
        for (unsigned i = 0, m = 0; m < 25; ++m) {
            while (ns2indx_[i] == m) ++i;
            for (unsigned k = 0; k < 8; ++k) {
                // The loop above left i at the highest count in class m. For class 0 that is 1, so
                // the first slot starts at 16384 - 15581 / 2 = 8594, a little over one half of
                // kBinScale.
                auto v = static_cast<uint16_t>(kBinScale - kInitBinEsc[k] / (i + 1));
                for (unsigned r = 0; r < 64; r += 8) bin_summ_[m][k + r] = v;
            }
        }
        for (unsigned i = 0, m = 0; m < 24; ++m) {
            while (ns2indx_[i + 3] == m + 3) ++i;
            for (auto& s : see_[m]) {
                s.shift = kPeriodBits - 4;
                // Stored shifted, so that take_mean() first yields 2 * i + 5; for m = 0, i is 1
                // and the estimate starts at 7.
                s.summ = static_cast<uint16_t>((2 * i + 5) << s.shift);
                s.count = 7;
            }
        }
    } else {
        for (unsigned i = 0; i < 128; ++i)
            for (unsigned k = 0; k < 8; ++k) {
                // Variant H has one row for each count, so row i serves count i + 1 and no class
                // lookup is needed.
                auto v = static_cast<uint16_t>(kBinScale - kInitBinEsc[k] / (i + 2));
                for (unsigned m = 0; m < 64; m += 8) bin_summ_[i][k + m] = v;
            }
        for (unsigned i = 0; i < 25; ++i)
            for (auto& s : see_[i]) {
                s.shift = kPeriodBits - 4;
                s.summ = static_cast<uint16_t>((5 * i + 10) << s.shift);
                s.count = 4;
            }
    }
}

// Out of memory while updating: variant H starts again, variant I restores
// by its method. c is the context the update had reached.
template <bool I>
void Model<I>::memory_full(Ctx* c) {
    // The callers return at once after this, since the entries and contexts they hold may have
    // been moved or freed.
    if constexpr (I) restore_model(c);
    else restart();
}

// Builds the missing contexts of the found symbol from the text it points
// at. s1, for variant I, is the found symbol's state in the first suffix
// when the caller already has it.
template <bool I>
typename Model<I>::Ctx* Model<I>::create_successors(bool skip, State* s1, Ctx* c) {
    // Shorter contexts whose entry for the symbol has this same successor still lack a real
    // context. The walk collects them in ps and ends at the first entry that points elsewhere, as
    // its context already exists.
    const uint32_t up_branch = found_->successor();
    State* ps[kMaxOrder + 2];
    unsigned num = 0;
    // With skip set, the caller stores the result in found_ itself.
    if (!skip) ps[num++] = found_;
    while (c->suffix) {
        c = ctx(c->suffix);
        State* s;
        if (s1) {
            s = s1;
            s1 = nullptr;
        } else if (c->count() != 1) {
            s = find(c, found_->symbol);
            if constexpr (I) {
                if (s->freq < kMaxFreq - 9) {
                    s->freq++;
                    c->summ_freq++;
                }
            }
        } else {
            s = one_state(c);
            if constexpr (I) s->freq = static_cast<uint8_t>(s->freq + (!ctx(c->suffix)->num_stats & (s->freq < 24)));
        }
        uint32_t succ = s->successor();
        if (succ != up_branch) {
            c = ctx(succ);
            // Nothing was collected, so the context found is already the one wanted.
            if (num == 0) return c;
            break;
        }
        if (num == kMaxOrder + 2) return nullptr;  // deeper than any order
        ps[num++] = s;
    }
    State up;
    // Each new context starts with one symbol, the byte that followed in the text, and that
    // entry's successor is the text position right after it.
    up.symbol = *heap_.ptr(up_branch);
    up.set_successor(up_branch + 1);
    if (c->count() == 1) {
        up.freq = one_state(c)->freq;
    } else {
        uint32_t cf = find(c, up.symbol)->freq - 1u;
        uint32_t s0 = c->summ_freq - c->num_stats - cf;
        if (s0 == 0) s0 = 1;  // only a broken model gets here
        uint32_t more = I ? (cf + 2 * s0 - 3) / s0 : (2 * cf + 3 * s0 - 1) / (2 * s0);
        // Scales the symbol's share in c to a starting count: cf is its weight and s0 roughly that
        // of the rest. With s0 = 10, cf = 2 gives 1, cf = 3 gives 2 and cf = 12 gives 3 in both
        // variants.
        up.freq = static_cast<uint8_t>(1 + ((2 * cf <= s0) ? (5 * cf > s0) : more));
    }
    uint8_t flags = 0;
    if constexpr (I) flags = static_cast<uint8_t>(0x10 * (found_->symbol >= 0x40) + 0x08 * (up.symbol >= 0x40));
    // ps runs from the longest context to the shortest, so taking it from the end builds the
    // shortest first and each new context can name the previous one as its suffix.
    while (num != 0) {
        auto* c1 = static_cast<Ctx*>(heap_.alloc_context());
        if (!c1) return nullptr;
        c1->set_count(1);
        if constexpr (I) c1->flags = flags;
        *one_state(c1) = up;
        c1->suffix = heap_.ref(c);
        ps[--num]->set_successor(heap_.ref(c1));
        c = c1;
    }
    return c;
}

// Gives the found symbol to the contexts from max_ctx_ down to, but not including, min_ctx_, and
// leaves max_ctx_ at the context for the next symbol. Callers copy max_ctx_ to min_ctx_
// afterwards, because variant I's early return does not.
template <bool I>
void Model<I>::update_model() {
    // Taken now because create_successors() and reduce_order() below overwrite the successor in
    // found_.
    uint32_t f_successor = found_->successor();
    const unsigned f_freq = found_->freq;
    const uint8_t f_symbol = found_->symbol;
    State* s = nullptr;
    // The symbol gains in the next shorter context too.
    if (found_->freq < kMaxFreq / 4 && min_ctx_->suffix != 0) {
        Ctx* c = ctx(min_ctx_->suffix);
        if (c->count() == 1) {
            s = one_state(c);
            if (s->freq < 32) s->freq++;
        } else {
            s = stats(c);
            if (s->symbol != f_symbol) {
                s = find(c, f_symbol);
                // s is not the first entry here, so s[-1] exists. The table order fixes the code
                // intervals, so it must change exactly as it did in the encoder.
                if (s[0].freq >= s[-1].freq) {
                    swap_states(&s[0], &s[-1]);
                    --s;
                }
            }
            if (s->freq < kMaxFreq - 9) {
                s->freq += 2;
                c->summ_freq += 2;
            }
        }
    }

    Ctx* c = max_ctx_;
    if (order_fall_ == 0 && (!I || f_successor)) {
        Ctx* cs = create_successors(true, I ? s : nullptr, min_ctx_);
        if (!cs) {
            if constexpr (I) {
                // The old successor pointed into the text, which restore_model() may empty.
                found_->set_successor(0);
                restore_model(c);
            } else {
                restart();
            }
            return;
        }
        found_->set_successor(heap_.ref(cs));
        max_ctx_ = cs;
        if constexpr (!I) min_ctx_ = cs;
        return;
    }

    *heap_.text++ = f_symbol;
    // The position after the byte just stored, where the next one will go. New entries point here
    // until their context is built.
    uint32_t successor = heap_.ref(heap_.text);
    if (heap_.text >= heap_.units_start) {
        memory_full(c);
        return;
    }
    if (I || f_successor) {
        // A successor that is still raw text (or, in variant I, none) gets
        // its contexts built now.
        bool build = I ? !f_successor || heap_.ptr(f_successor) < heap_.units_start : f_successor <= successor;
        if (build) {
            Ctx* cs = f_successor ? create_successors(false, I ? s : nullptr, min_ctx_) : reduce_order(s, min_ctx_);
            if (!cs) {
                memory_full(c);
                return;
            }
            f_successor = heap_.ref(cs);
        }
        // One step of the lost order is regained. At zero the new entries can point straight at
        // the finished context, so the byte just stored is taken back if there are such entries.
        if (--order_fall_ == 0) {
            successor = f_successor;
            heap_.text -= (max_ctx_ != min_ctx_);
        }
    } else {
        // In variant H just the root's entries can still lack a successor, so min_ctx_ is the root
        // and serves again for the next symbol.
        found_->set_successor(successor);
        f_successor = heap_.ref(min_ctx_);
    }

    // Add the symbol to every longer context that lacked it.
    const unsigned ns = min_ctx_->count();
    const uint32_t s0 = min_ctx_->summ_freq - ns - (f_freq - 1u);
    for (; c != min_ctx_; c = ctx(c->suffix)) {
        const unsigned n = c->count();
        if (n != 1) {
            // Two states share a unit, so an even count means the table is full. Growing may move
            // it, hence the new reference.
            if ((n & 1) == 0) {
                void* p = heap_.expand_units(stats(c), n >> 1);
                if (!p) {
                    memory_full(c);
                    return;
                }
                c->stats = heap_.ref(p);
            }
            if constexpr (I) {
                // Raises the sum by 1 if this context has far fewer symbols than min_ctx_: with ns
                // = 10, n = 3 qualifies (7 < 9) and n = 4 does not (10 < 9 fails).
                c->summ_freq = static_cast<uint16_t>(c->summ_freq + (3 * (n - 1) + 1 < ns - 1));
            } else {
                c->summ_freq =
                    static_cast<uint16_t>(c->summ_freq + (2 * n < ns) + 2 * ((4 * n <= ns) & (c->summ_freq <= 8 * n)));
            }
        } else {
            // The single state lies where the sum and the table reference belong, so it must be
            // copied out before either is written.
            auto* s2 = static_cast<State*>(heap_.alloc_units(0));
            if (!s2) {
                memory_full(c);
                return;
            }
            *s2 = *one_state(c);
            c->stats = heap_.ref(s2);
            // A count of 10 becomes 20; from 30 up it becomes 120.
            s2->freq = s2->freq < kMaxFreq / 4 - 1 ? static_cast<uint8_t>(s2->freq << 1) : kMaxFreq - 4;
            c->summ_freq = static_cast<uint16_t>(s2->freq + init_esc_ + (ns > 3));
        }
        // Derives the new entry's count from the symbol's weight in min_ctx_. With f_freq = 3, a
        // sum of 14 and s0 = 10, cf is 120 and sf is 24; 120 is below 144, so the count is 1 + 1 +
        // 1 = 3.
        uint32_t cf = 2 * f_freq * (c->summ_freq + 6u);
        const uint32_t sf = s0 + c->summ_freq;
        if (cf < 6 * sf) {
            cf = 1 + (cf > sf) + (cf >= 4 * sf);
            c->summ_freq += I ? 4 : 3;
        } else if constexpr (I) {
            cf = 4 + (cf > 9 * sf) + (cf > 12 * sf) + (cf > 15 * sf);
            c->summ_freq = static_cast<uint16_t>(c->summ_freq + cf);
        } else {
            cf = 4 + (cf >= 9 * sf) + (cf >= 12 * sf) + (cf >= 15 * sf);
            c->summ_freq = static_cast<uint16_t>(c->summ_freq + cf);
        }
        State* added = stats(c) + n;
        added->set_successor(successor);
        added->symbol = f_symbol;
        added->freq = static_cast<uint8_t>(cf);
        if constexpr (I) c->flags |= static_cast<uint8_t>(0x08 * (f_symbol >= 0x40));
        // Raised last, once the entry at index n is complete; restore_model() relies on added
        // entries being the last of their table.
        c->set_count(n + 1);
    }
    max_ctx_ = min_ctx_ = ctx(f_successor);
}

// Halves the counts of the current context, drops symbols whose count
// reached zero, and keeps the table sorted by count.
template <bool I>
void Model<I>::rescale() {
    State* const first = stats(min_ctx_);
    State* s = found_;
    {
        // Moves the found symbol to the front and shifts the ones before it back by one, keeping
        // their order.
        State tmp = *s;
        for (; s != first; --s) s[0] = s[-1];
        *s = tmp;
    }
    // The loop below subtracts the other old counts too, which leaves the part of the sum that
    // belonged to the escape.
    unsigned esc = min_ctx_->summ_freq - s->freq;
    s->freq += 4;
    // Below full order the halving rounds up, so a count of 1 survives; at full order it becomes 0
    // and the symbol is dropped.
    const unsigned adder = order_fall_ != 0;
    s->freq = static_cast<uint8_t>((s->freq + adder) >> 1);
    unsigned sum = s->freq;
    unsigned i = min_ctx_->count() - 1;
    do {
        esc -= (++s)->freq;
        s->freq = static_cast<uint8_t>((s->freq + adder) >> 1);
        sum += s->freq;
        if (s[0].freq > s[-1].freq) {
            // An insertion sort step: the halved entry moves forward past the entries with smaller
            // counts.
            State* s1 = s;
            State tmp = *s1;
            do s1[0] = s1[-1];
            while (--s1 != first && tmp.freq > s1[-1].freq);
            *s1 = tmp;
        }
    } while (--i);

    if (s->freq == 0) {
        const unsigned old_count = min_ctx_->count();
        // The table is sorted, so the zero counts are at its end. The first entry gained 4 before
        // halving and stops the scan.
        do ++i;
        while ((--s)->freq == 0);
        esc += i;
        min_ctx_->set_count(old_count - i);
        if (min_ctx_->count() == 1) {
            State tmp = *first;
            if constexpr (I) {
                // Twice the count divided by the escape share, rounded up and capped at 41: count
                // 30 with esc = 4 gives 63 / 4 = 15.
                tmp.freq = static_cast<uint8_t>((2 * tmp.freq + esc - 1) / esc);
                if (tmp.freq > kMaxFreq / 3) tmp.freq = kMaxFreq / 3;
                min_ctx_->flags = static_cast<uint8_t>((min_ctx_->flags & 0x10) + 0x08 * (tmp.symbol >= 0x40));
            } else {
                do {
                    // Halves, rounding up, at least once and until esc is down to 1: count 30 with
                    // esc = 4 becomes 15, then 8.
                    tmp.freq = static_cast<uint8_t>(tmp.freq - (tmp.freq >> 1));
                    esc >>= 1;
                } while (esc > 1);
            }
            // Needs the copy in tmp, since insert_node() writes its list fields over the start of
            // the table.
            heap_.insert_node(first, heap_.index((old_count + 1) >> 1));
            *(found_ = one_state(min_ctx_)) = tmp;
            return;
        }
        unsigned n0 = (old_count + 1) >> 1, n1 = (min_ctx_->count() + 1) >> 1;
        if (n0 != n1) min_ctx_->stats = heap_.ref(heap_.shrink_units(first, n0, n1));
        if constexpr (I) {
            min_ctx_->flags &= ~0x08;
            State* t = stats(min_ctx_);
            for (unsigned k = 0; k < min_ctx_->count(); ++k) min_ctx_->flags |= 0x08 * (t[k].symbol >= 0x40);
        }
    }
    // Keeps half of the escape share, rounded up: 5 becomes 3.
    min_ctx_->summ_freq = static_cast<uint16_t>(sum + esc - (esc >> 1));
    if constexpr (I) min_ctx_->flags |= 0x04;
    found_ = stats(min_ctx_);
}

// The escape count of the current context after masked_count symbols of
// the longer contexts were ruled out, from its secondary estimate.
template <bool I>
See* Model<I>::make_esc_freq(unsigned masked_count, uint32_t& esc) {
    const unsigned n = min_ctx_->count();
    // Contexts with all 256 symbols, such as the root, leave here, so the code below can follow
    // the suffix.
    if (n == 256) {
        esc = 1;
        return &dummy_see_;
    }
    See* see;
    if constexpr (I) {
        const unsigned ns = n - 1;
        // The row is the class of the symbol count, and the column adds 1, 2 and the flags 4, 8
        // and 16, which stays below 32. At least one symbol is masked and one open, so ns is 1 or
        // more and the row is not negative.
        see = see_[ns2indx_[ns + 2] - 3] + (min_ctx_->summ_freq > 11 * (ns + 1)) +
              2 * (2 * ns < ctx(min_ctx_->suffix)->num_stats + (masked_count - 1)) + min_ctx_->flags;
    } else {
        const unsigned open = n - masked_count;
        see = see_[ns2indx_[open - 1]] + (open < unsigned{ctx(min_ctx_->suffix)->num_stats} - n) +
              2 * (min_ctx_->summ_freq < 11 * n) + 4 * (masked_count > open) + hi_bits_flag_;
    }
    // This takes the estimate out of the record. After an escape decode() adds freq_sum back, and
    // after a hit it calls update() instead.
    esc = see->take_mean();
    return see;
}

template <bool I>
void Model<I>::next_context() {
    Ctx* c = ctx(found_->successor());
    auto* at = reinterpret_cast<uint8_t*>(c);
    // At full order a successor among the units is a finished context and can be entered directly.
    // Below that it is a text position, or zero, and update_model() has to do the work.
    if (order_fall_ == 0 && (I ? at >= heap_.units_start : at > heap_.text)) {
        min_ctx_ = max_ctx_ = c;
    } else {
        update_model();
        min_ctx_ = max_ctx_;
    }
}

// After the symbol at index > 0 of a context with several symbols.
template <bool I>
void Model<I>::update1() {
    State* s = found_;
    s->freq += 4;
    min_ctx_->summ_freq += 4;
    if (s[0].freq > s[-1].freq) {
        swap_states(&s[0], &s[-1]);
        found_ = --s;
        // Without a swap the count is no higher than its neighbour's, which is within kMaxFreq, so
        // the limit needs testing here alone. rescale() works on found_, which must be moved
        // first.
        if (s->freq > kMaxFreq) rescale();
    }
    next_context();
}

// After the most frequent symbol of a context with several symbols.
template <bool I>
void Model<I>::update1_0() {
    const unsigned twice = 2u * found_->freq;
    prev_success_ = I ? twice >= min_ctx_->summ_freq : twice > min_ctx_->summ_freq;
    run_length_ += static_cast<int32_t>(prev_success_);
    min_ctx_->summ_freq += 4;
    if ((found_->freq += 4) > kMaxFreq) rescale();
    next_context();
}

// After the symbol of a context with one symbol.
template <bool I>
void Model<I>::update_bin() {
    // The caps keep bin_prob() inside its table: count 128 is the last of variant H's 128 rows,
    // and count 196 falls in the last of variant I's 25 classes.
    found_->freq = static_cast<uint8_t>(found_->freq + (found_->freq < (I ? 196 : 128)));
    prev_success_ = 1;
    run_length_++;
    next_context();
}

// After a symbol found in a shorter context.
template <bool I>
void Model<I>::update2() {
    min_ctx_->summ_freq += 4;
    if ((found_->freq += 4) > kMaxFreq) rescale();
    run_length_ = init_rl_;
    // An escape has raised order_fall_, so the shortcut of next_context() cannot apply.
    update_model();
    min_ctx_ = max_ctx_;
}

// The probability slot of the current one-symbol context.
template <bool I>
uint16_t& Model<I>::bin_prob() {
    State* one = one_state(min_ctx_);
    // 32 while the run length is negative, otherwise 0.
    const unsigned run = (run_length_ >> 26) & 0x20;
    const unsigned suffix_class = ns2bsindx_[ctx(min_ctx_->suffix)->count() - 1];
    if constexpr (I) {
        return bin_summ_[ns2indx_[one->freq - 1u]][suffix_class + prev_success_ + min_ctx_->flags + run];
    } else {
        hi_bits_flag_ = high_bit_flag(found_->symbol);  // of the previous symbol
        return bin_summ_[one->freq - 1u][prev_success_ + suffix_class + hi_bits_flag_ +
                                         2 * high_bit_flag(one->symbol) + run];
    }
}

// Decodes one symbol: tries the current context, then on each escape moves to a shorter one with
// the symbols already ruled out masked. The model is updated before returning, so the calls must
// follow the stream in order.
template <bool I>
template <class C>
int Model<I>::decode(C& rc) {
    if (stuck_) return -2;
    std::array<uint8_t, 256> open;  // 1 = still possible; set up on the first escape
    if (min_ctx_->count() != 1) {
        State* s = stats(min_ctx_);
        // threshold() divides the range by the total, and decode() relies on that, so the two go
        // in pairs.
        const uint32_t count = rc.threshold(min_ctx_->summ_freq);
        uint32_t hi = s->freq;
        if (count < hi) {
            rc.decode(0, s->freq);
            found_ = s;
            // Read before the update, which may swap, move or free the entry.
            uint8_t sym = s->symbol;
            update1_0();
            return sym;
        }
        prev_success_ = 0;
        for (unsigned i = min_ctx_->count() - 1; i > 0; --i) {
            // Adds up counts until they pass the code's value: with counts 5, 3 and 2 and a value
            // of 6, hi goes from 5 to 8 and the second symbol has the interval from 5, size 3.
            if ((hi += (++s)->freq) > count) {
                rc.decode(hi - s->freq, s->freq);
                found_ = s;
                uint8_t sym = s->symbol;
                update1();
                return sym;
            }
        }
        if (count >= min_ctx_->summ_freq) return -2;
        if constexpr (!I) hi_bits_flag_ = high_bit_flag(found_->symbol);
        // The escape owns what lies between the sum of the counts and summ_freq.
        rc.decode(hi, min_ctx_->summ_freq - hi);
        open.fill(1);
        for (State* t = stats(min_ctx_); t <= s; ++t) open[t->symbol] = 0;
    } else {
        State* one = one_state(min_ctx_);
        uint16_t& prob = bin_prob();
        bool hit;
        if constexpr (I) {
            hit = rc.bit_is_zero(prob);
            if (hit) rc.decode(0, prob);
            else rc.decode(prob, (1u << 14) - prob);
        } else {
            hit = rc.decode_bit(prob) == 0;
        }
        if (hit) {
            // A slot at 8192 rises to 8256 on a hit and falls to 8128 on a miss. This comes before
            // update_bin(), as a restart in there refills the slots.
            prob = bin_update_hit(prob);
            found_ = one;
            uint8_t sym = one->symbol;
            update_bin();
            return sym;
        }
        prob = bin_update_miss(prob);
        // Kept for update_model(), which adds it to the sum when a one-symbol context gets a
        // table. The less likely the hit was, the larger it is.
        init_esc_ = kExpEscape[prob >> 10];
        open.fill(1);
        open[one->symbol] = 0;
        prev_success_ = 0;
    }
    for (;;) {
        State* ps[256];
        // A shorter context holds the symbols of the longer ones, so one with the same count
        // offers nothing new and is skipped.
        const unsigned masked_count = min_ctx_->count();
        do {
            order_fall_++;
            // An escape from the root, where no shorter context is left, is the end mark.
            if (!min_ctx_->suffix) return -1;
            min_ctx_ = ctx(min_ctx_->suffix);
        } while (min_ctx_->count() == masked_count);
        if (min_ctx_->count() < masked_count) return -2;
        uint32_t hi = 0;
        const unsigned num = min_ctx_->count() - masked_count;
        State* s = stats(min_ctx_);
        unsigned n = 0;
        for (unsigned left = min_ctx_->count(); n != num; ++s) {
            if (left-- == 0) return -2;
            unsigned o = open[s->symbol];  // without a branch: this loop is hot
            // o is 1 or 0, so the mask keeps or clears the count. A masked symbol's slot in ps is
            // overwritten by the next one, because n does not advance.
            hi += s->freq & (0u - o);
            ps[n] = s;
            n += o;
        }
        uint32_t freq_sum;
        See* see = make_esc_freq(masked_count, freq_sum);
        freq_sum += hi;
        const uint32_t count = rc.threshold(freq_sum);
        if (count < hi) {
            unsigned k = 0;
            for (hi = 0; (hi += ps[k]->freq) <= count; ++k) {
            }
            s = ps[k];
            rc.decode(hi - s->freq, s->freq);
            // Before update2(), which may restart the model and refill see_.
            see->update();
            found_ = s;
            uint8_t sym = s->symbol;
            update2();
            return sym;
        }
        if (count >= freq_sum) return -2;
        rc.decode(hi, freq_sum - hi);
        see->summ = static_cast<uint16_t>(see->summ + freq_sum);
        for (unsigned k = 0; k < n; ++k) open[ps[k]->symbol] = 0;
    }
}

// Variant I's restoration --------------------------------------------------

// Shrinks a context's table after its counts were scaled down.
template <bool I>
void Model<I>::refresh(Ctx* c, unsigned old_nu, unsigned scale) {
    // num_stats is the count minus one and must be at least 1 here, since the loop below handles a
    // second entry before it tests i.
    unsigned i = c->num_stats;
    auto* s = static_cast<State*>(heap_.shrink_units(stats(c), old_nu, (i + 2) >> 1));
    c->stats = heap_.ref(s);
    unsigned flags = (c->flags & (0x10 + 0x04 * scale)) + 0x08 * (s->symbol >= 0x40);
    unsigned esc = c->summ_freq - s->freq;
    // A scale of 1 halves the counts, rounding up, so 7 becomes 4 and none reaches zero; a scale
    // of 0 leaves them as they are.
    unsigned sum = s->freq = static_cast<uint8_t>((s->freq + scale) >> scale);
    do {
        esc -= (++s)->freq;
        sum += s->freq = static_cast<uint8_t>((s->freq + scale) >> scale);
        flags |= 0x08 * (s->symbol >= 0x40);
    } while (--i);
    c->summ_freq = static_cast<uint16_t>(sum + ((esc + scale) >> scale));
    c->flags = static_cast<uint8_t>(flags);
}

// Drops the branches whose successors are raw text; returns the context or
// 0 when it went too.
template <bool I>
uint32_t Model<I>::cut_off(Ctx* c, unsigned order) {
    if (c->num_stats == 0) {
        State* s = one_state(c);
        if (heap_.ptr(s->successor()) >= heap_.units_start) {
            // The recursion goes one order deeper each time and stops at max_order_, where longer
            // branches are cut off.
            if (order < max_order_) s->set_successor(cut_off(ctx(s->successor()), order + 1));
            else s->set_successor(0);
            // A context with a single symbol and no successor left is still kept up to order 9.
            if (s->successor() || order <= 9) return heap_.ref(c);
        }
        heap_.special_free_unit(c);
        return 0;
    }
    const unsigned nu = (c->num_stats + 2u) >> 1;
    c->stats = heap_.ref(heap_.move_units_up(stats(c), nu));
    int i = c->num_stats;
    // Runs from the last entry to the first and swaps entries that point at text to the end, so i
    // finishes as the index of the last one kept. Of four symbols with one such entry, i ends at
    // 2.
    for (int k = c->num_stats; k >= 0; --k) {
        State* s = stats(c) + k;
        if (heap_.ptr(s->successor()) < heap_.units_start) {
            State* s2 = stats(c) + (i--);
            s->set_successor(0);
            swap_states(s, s2);
        } else if (order < max_order_) {
            s->set_successor(cut_off(ctx(s->successor()), order + 1));
        } else {
            s->set_successor(0);
        }
    }
    // Order 0 is the root, which keeps all its symbols even without successors.
    if (i != c->num_stats && order) {
        c->num_stats = static_cast<uint8_t>(i);
        State* s = stats(c);
        if (i < 0) {
            heap_.insert_node(s, heap_.index(nu));
            heap_.special_free_unit(c);
            return 0;
        }
        if (i == 0) {
            c->flags = static_cast<uint8_t>((c->flags & 0x10) + 0x08 * (s->symbol >= 0x40));
            *one_state(c) = *s;
            heap_.insert_node(s, heap_.index(nu));
            // The remaining count is cut to about an eighth: 21 becomes 4.
            one_state(c)->freq = static_cast<uint8_t>((one_state(c)->freq + 11u) >> 3);
        } else {
            refresh(c, nu, c->summ_freq > 16 * i);
        }
    }
    return heap_.ref(c);
}

// The memory is full: start again, or cut the tree down to fit.
template <bool I>
void Model<I>::restore_model(Ctx* c1) {
    if (restore_method_ == kRestoreRestart) {
        restart();
        return;
    }
    heap_.text = heap_.text_start();
    Ctx* c = max_ctx_;
    // These contexts had already received the new symbol when memory ran out. It is their last
    // entry, so lowering the count takes it away again.
    for (; c != c1; c = ctx(c->suffix)) {
        if (--(c->num_stats) == 0) {
            State* s = stats(c);
            c->flags = static_cast<uint8_t>((c->flags & 0x10) + 0x08 * (s->symbol >= 0x40));
            *one_state(c) = *s;
            heap_.special_free_unit(s);
            one_state(c)->freq = static_cast<uint8_t>((one_state(c)->freq + 11u) >> 3);
        } else {
            // With num_stats already lowered, the old table had num_stats + 2 symbols, hence this
            // unit count.
            refresh(c, (c->num_stats + 3u) >> 1, 0);
        }
    }
    // From c1 to min_ctx_ the counts are only reduced, with no symbol removed.
    for (; c != min_ctx_; c = ctx(c->suffix)) {
        if (!c->num_stats) {
            one_state(c)->freq = static_cast<uint8_t>(one_state(c)->freq - (one_state(c)->freq >> 1));
        } else if ((c->summ_freq += 4) > 128 + 4 * c->num_stats) {
            refresh(c, (c->num_stats + 2u) >> 1, 1);
        }
    }
    // With less than half of the memory in use, a restart takes the place of cutting.
    if (heap_.used_memory() < (heap_.size() >> 1)) {
        restart();
        return;
    }
    while (max_ctx_->suffix) max_ctx_ = ctx(max_ctx_->suffix);
    // A tree that will not shrink would keep an encoder cutting forever, so
    // no sound stream leads here; give up after a few rounds in vain.
    uint32_t used = heap_.used_memory();
    unsigned idle = 0;
    do {
        cut_off(max_ctx_, 0);
        heap_.expand_text_area();
        uint32_t now = heap_.used_memory();
        idle = now < used ? 0 : idle + 1;
        used = now;
        if (idle == 8) {
            stuck_ = true;
            break;
        }
    } while (used > 3 * (heap_.size() >> 2));
    // Zero makes the next alloc_units_rare() glue free blocks before it looks for a larger one.
    heap_.glue_count = 0;
    // max_ctx_ is the root now, so the whole order has to be regained.
    order_fall_ = max_order_;
}

// Variant I on a symbol whose successor is unknown: points the shorter
// contexts at the text and builds the successor from there.
template <bool I>
typename Model<I>::Ctx* Model<I>::reduce_order(State* s1, Ctx* c) {
    State* s = nullptr;
    Ctx* const c1 = c;
    const uint32_t up_branch = heap_.ref(heap_.text);
    found_->set_successor(up_branch);
    order_fall_++;
    for (;;) {
        // s1 already had its count raised in update_model(), so it is used without a second
        // increase.
        if (s1) {
            c = ctx(c->suffix);
            s = s1;
            s1 = nullptr;
        } else {
            // The root is reached without a known successor, and it becomes the next context
            // itself.
            if (!c->suffix) return c;
            c = ctx(c->suffix);
            if (c->num_stats) {
                s = find(c, found_->symbol);
                if (s->freq < kMaxFreq - 9) {
                    s->freq += 2;
                    c->summ_freq += 2;
                }
            } else {
                s = one_state(c);
                s->freq = static_cast<uint8_t>(s->freq + (s->freq < 32));
            }
        }
        if (s->successor()) break;
        s->set_successor(up_branch);
        order_fall_++;
    }
    // A successor at or before the current text position is still raw text. create_successors()
    // works from found_, so s takes its place for the call.
    if (s->successor() <= up_branch) {
        State* saved = found_;
        found_ = s;
        Ctx* successor = create_successors(false, nullptr, c);
        s->set_successor(successor ? heap_.ref(successor) : 0);
        found_ = saved;
    }
    // One step was lost and no longer context will get a new entry, so found_ can use the
    // successor directly and the stored byte is not needed.
    if (order_fall_ == 1 && c1 == max_ctx_) {
        found_->set_successor(s->successor());
        heap_.text--;
    }
    // Null tells update_model() that the memory ran out.
    return s->successor() ? ctx(s->successor()) : nullptr;
}

// The member templates are defined in this source file, so a decoder type used with decode() needs
// its own line here to link.
template ModelH::Model();
template void ModelH::init(unsigned, unsigned);
template int ModelH::decode(RangeDecoder7z&);
template int ModelH::decode(RangeDecoderRar&);
template ModelI::Model();
template void ModelI::init(unsigned, unsigned);
template int ModelI::decode(RangeDecoderI&);

}  // namespace ombix::ppmd
