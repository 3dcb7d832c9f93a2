// PPMd variant H, the model 7z archives use with their range coder.
#include "ppmd_model.hpp"

namespace ombix::ppmd {

struct __attribute__((packed, may_alias)) ModelH::Context {
    uint16_t num_stats;  // number of symbols
    uint16_t summ_freq;
    uint32_t stats;
    uint32_t suffix;
};

ModelH::Context* ModelH::ctx(uint32_t ref) const { return reinterpret_cast<Context*>(heap_.ptr(ref)); }
State* ModelH::stats(const Context* c) const { return heap_.state(c->stats); }
// A context with one symbol keeps it in place of its frequency sum and table.
State* ModelH::one_state(Context* c) { return reinterpret_cast<State*>(reinterpret_cast<uint8_t*>(c) + 2); }

ModelH::ModelH() : heap_(false) {
    ns2bsindx_[0] = 0;
    ns2bsindx_[1] = 2;
    std::fill(ns2bsindx_.begin() + 2, ns2bsindx_.begin() + 11, 4);
    std::fill(ns2bsindx_.begin() + 11, ns2bsindx_.end(), 6);
    unsigned i = 0;
    for (; i < 3; ++i) ns2indx_[i] = static_cast<uint8_t>(i);
    for (unsigned m = i, k = 1; i < 256; ++i) {
        ns2indx_[i] = static_cast<uint8_t>(m);
        if (--k == 0) k = (++m) - 2;
    }
    for (i = 0; i < 256; ++i) hb2flag_[i] = i < 0x40 ? 0 : 8;
}

void ModelH::init(unsigned max_order) {
    max_order_ = max_order;
    restart();
    dummy_see_.shift = kPeriodBits;
    dummy_see_.summ = 0;
    dummy_see_.count = 64;
}

void ModelH::restart() {
    heap_.reset();
    order_fall_ = max_order_;
    run_length_ = init_rl_ = -static_cast<int32_t>(max_order_ < 12 ? max_order_ : 12) - 1;
    prev_success_ = 0;

    heap_.hi_unit -= kUnitSize;
    min_ctx_ = max_ctx_ = reinterpret_cast<Context*>(heap_.hi_unit);
    min_ctx_->suffix = 0;
    min_ctx_->num_stats = 256;
    min_ctx_->summ_freq = 256 + 1;
    found_ = reinterpret_cast<State*>(heap_.lo_unit);
    heap_.lo_unit += Heap::bytes(256 / 2);
    min_ctx_->stats = heap_.ref(found_);
    for (unsigned i = 0; i < 256; ++i) {
        found_[i].symbol = static_cast<uint8_t>(i);
        found_[i].freq = 1;
        found_[i].set_successor(0);
    }
    for (unsigned i = 0; i < 128; ++i)
        for (unsigned k = 0; k < 8; ++k) {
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

ModelH::Context* ModelH::create_successors(bool skip) {
    Context* c = min_ctx_;
    const uint32_t up_branch = found_->successor();
    State* ps[kMaxOrderH + 1];
    unsigned num = 0;
    if (!skip) ps[num++] = found_;
    while (c->suffix) {
        c = ctx(c->suffix);
        State* s;
        if (c->num_stats != 1) {
            for (s = stats(c); s->symbol != found_->symbol; ++s) {
            }
        } else {
            s = one_state(c);
        }
        uint32_t succ = s->successor();
        if (succ != up_branch) {
            c = ctx(succ);
            if (num == 0) return c;
            break;
        }
        if (num == kMaxOrderH + 1) return nullptr;
        ps[num++] = s;
    }
    State up;
    up.symbol = *heap_.ptr(up_branch);
    up.set_successor(up_branch + 1);
    if (c->num_stats == 1) {
        up.freq = one_state(c)->freq;
    } else {
        State* s = stats(c);
        while (s->symbol != up.symbol) ++s;
        uint32_t cf = s->freq - 1u;
        uint32_t s0 = c->summ_freq - c->num_stats - cf;
        up.freq = static_cast<uint8_t>(1 + ((2 * cf <= s0) ? (5 * cf > s0) : ((2 * cf + 3 * s0 - 1) / (2 * s0))));
    }
    do {
        auto* c1 = static_cast<Context*>(heap_.alloc_context());
        if (!c1) return nullptr;
        c1->num_stats = 1;
        *one_state(c1) = up;
        c1->suffix = heap_.ref(c);
        ps[--num]->set_successor(heap_.ref(c1));
        c = c1;
    } while (num != 0);
    return c;
}

void ModelH::update_model() {
    uint32_t f_successor = found_->successor();
    if (found_->freq < kMaxFreq / 4 && min_ctx_->suffix != 0) {
        Context* c = ctx(min_ctx_->suffix);
        if (c->num_stats == 1) {
            State* s = one_state(c);
            if (s->freq < 32) s->freq++;
        } else {
            State* s = stats(c);
            if (s->symbol != found_->symbol) {
                do ++s;
                while (s->symbol != found_->symbol);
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

    if (order_fall_ == 0) {
        min_ctx_ = max_ctx_ = create_successors(true);
        if (!min_ctx_) {
            restart();
            return;
        }
        found_->set_successor(heap_.ref(min_ctx_));
        return;
    }

    *heap_.text++ = found_->symbol;
    uint32_t successor = heap_.ref(heap_.text);
    if (heap_.text >= heap_.units_start) {
        restart();
        return;
    }
    if (f_successor) {
        if (f_successor <= successor) {
            Context* cs = create_successors(false);
            if (!cs) {
                restart();
                return;
            }
            f_successor = heap_.ref(cs);
        }
        if (--order_fall_ == 0) {
            successor = f_successor;
            heap_.text -= (max_ctx_ != min_ctx_);
        }
    } else {
        found_->set_successor(successor);
        f_successor = heap_.ref(min_ctx_);
    }

    const unsigned ns = min_ctx_->num_stats;
    const uint32_t s0 = min_ctx_->summ_freq - ns - (found_->freq - 1u);
    for (Context* c = max_ctx_; c != min_ctx_; c = ctx(c->suffix)) {
        unsigned ns1 = c->num_stats;
        if (ns1 != 1) {
            if ((ns1 & 1) == 0) {
                void* p = heap_.expand_units(stats(c), ns1 >> 1);
                if (!p) {
                    restart();
                    return;
                }
                c->stats = heap_.ref(p);
            }
            c->summ_freq = static_cast<uint16_t>(c->summ_freq + (2 * ns1 < ns) +
                                                 2 * ((4 * ns1 <= ns) & (c->summ_freq <= 8 * ns1)));
        } else {
            auto* s = static_cast<State*>(heap_.alloc_units(0));
            if (!s) {
                restart();
                return;
            }
            *s = *one_state(c);
            c->stats = heap_.ref(s);
            s->freq = s->freq < kMaxFreq / 4 - 1 ? static_cast<uint8_t>(s->freq << 1) : kMaxFreq - 4;
            c->summ_freq = static_cast<uint16_t>(s->freq + init_esc_ + (ns > 3));
        }
        uint32_t cf = 2 * uint32_t{found_->freq} * (c->summ_freq + 6u);
        uint32_t sf = s0 + c->summ_freq;
        if (cf < 6 * sf) {
            cf = 1 + (cf > sf) + (cf >= 4 * sf);
            c->summ_freq += 3;
        } else {
            cf = 4 + (cf >= 9 * sf) + (cf >= 12 * sf) + (cf >= 15 * sf);
            c->summ_freq = static_cast<uint16_t>(c->summ_freq + cf);
        }
        State* s = stats(c) + ns1;
        s->set_successor(successor);
        s->symbol = found_->symbol;
        s->freq = static_cast<uint8_t>(cf);
        c->num_stats = static_cast<uint16_t>(ns1 + 1);
    }
    max_ctx_ = min_ctx_ = ctx(f_successor);
}

void ModelH::rescale() {
    State* const first = stats(min_ctx_);
    State* s = found_;
    // Move the found symbol to the front.
    {
        State tmp = *s;
        for (; s != first; --s) s[0] = s[-1];
        *s = tmp;
    }
    unsigned esc = min_ctx_->summ_freq - s->freq;
    s->freq += 4;
    const unsigned adder = order_fall_ != 0;
    s->freq = static_cast<uint8_t>((s->freq + adder) >> 1);
    unsigned sum = s->freq;
    unsigned i = min_ctx_->num_stats - 1u;
    do {
        esc -= (++s)->freq;
        s->freq = static_cast<uint8_t>((s->freq + adder) >> 1);
        sum += s->freq;
        if (s[0].freq > s[-1].freq) {
            State* s1 = s;
            State tmp = *s1;
            do s1[0] = s1[-1];
            while (--s1 != first && tmp.freq > s1[-1].freq);
            *s1 = tmp;
        }
    } while (--i);

    if (s->freq == 0) {
        unsigned num = min_ctx_->num_stats;
        do ++i;
        while ((--s)->freq == 0);
        esc += i;
        min_ctx_->num_stats = static_cast<uint16_t>(min_ctx_->num_stats - i);
        if (min_ctx_->num_stats == 1) {
            State tmp = *first;
            do {
                tmp.freq = static_cast<uint8_t>(tmp.freq - (tmp.freq >> 1));
                esc >>= 1;
            } while (esc > 1);
            heap_.insert_node(first, heap_.index((num + 1) >> 1));
            *(found_ = one_state(min_ctx_)) = tmp;
            return;
        }
        unsigned n0 = (num + 1) >> 1, n1 = (min_ctx_->num_stats + 1u) >> 1;
        if (n0 != n1) min_ctx_->stats = heap_.ref(heap_.shrink_units(first, n0, n1));
    }
    min_ctx_->summ_freq = static_cast<uint16_t>(sum + esc - (esc >> 1));
    found_ = stats(min_ctx_);
}

See* ModelH::make_esc_freq(unsigned num_masked, uint32_t& esc) {
    const unsigned ns = min_ctx_->num_stats;
    if (ns == 256) {
        esc = 1;
        return &dummy_see_;
    }
    const unsigned non_masked = ns - num_masked;
    See* see = see_[ns2indx_[non_masked - 1]] + (non_masked < unsigned{ctx(min_ctx_->suffix)->num_stats} - ns) +
               2 * (min_ctx_->summ_freq < 11 * ns) + 4 * (num_masked > non_masked) + hi_bits_flag_;
    esc = see->take_mean();
    return see;
}

void ModelH::next_context() {
    Context* c = ctx(found_->successor());
    if (order_fall_ == 0 && reinterpret_cast<uint8_t*>(c) > heap_.text) min_ctx_ = max_ctx_ = c;
    else update_model();
}

void ModelH::update1() {
    State* s = found_;
    s->freq += 4;
    min_ctx_->summ_freq += 4;
    if (s[0].freq > s[-1].freq) {
        swap_states(&s[0], &s[-1]);
        found_ = --s;
        if (s->freq > kMaxFreq) rescale();
    }
    next_context();
}

void ModelH::update1_0() {
    prev_success_ = 2u * found_->freq > min_ctx_->summ_freq;
    run_length_ += static_cast<int32_t>(prev_success_);
    min_ctx_->summ_freq += 4;
    if ((found_->freq += 4) > kMaxFreq) rescale();
    next_context();
}

void ModelH::update_bin() {
    found_->freq = static_cast<uint8_t>(found_->freq + (found_->freq < 128));
    prev_success_ = 1;
    run_length_++;
    next_context();
}

void ModelH::update2() {
    min_ctx_->summ_freq += 4;
    if ((found_->freq += 4) > kMaxFreq) rescale();
    run_length_ = init_rl_;
    update_model();
}

int ModelH::decode(RangeDecoder7z& rc) {
    std::array<uint8_t, 256> open;  // 1 = still possible; set up on the first escape
    if (min_ctx_->num_stats != 1) {
        State* s = stats(min_ctx_);
        uint32_t count = rc.threshold(min_ctx_->summ_freq);
        uint32_t hi = s->freq;
        if (count < hi) {
            rc.decode(0, s->freq);
            found_ = s;
            uint8_t sym = s->symbol;
            update1_0();
            return sym;
        }
        prev_success_ = 0;
        for (unsigned i = min_ctx_->num_stats - 1u; i > 0; --i) {
            if ((hi += (++s)->freq) > count) {
                rc.decode(hi - s->freq, s->freq);
                found_ = s;
                uint8_t sym = s->symbol;
                update1();
                return sym;
            }
        }
        if (count >= min_ctx_->summ_freq) return -2;
        hi_bits_flag_ = hb2flag_[found_->symbol];
        rc.decode(hi, min_ctx_->summ_freq - hi);
        open.fill(1);
        for (State* t = stats(min_ctx_); t <= s; ++t) open[t->symbol] = 0;
    } else {
        State* one = one_state(min_ctx_);
        hi_bits_flag_ = hb2flag_[found_->symbol];
        uint16_t& prob = bin_summ_[one->freq - 1][prev_success_ + ns2bsindx_[ctx(min_ctx_->suffix)->num_stats - 1u] +
                                                  hi_bits_flag_ + 2 * hb2flag_[one->symbol] +
                                                  ((run_length_ >> 26) & 0x20)];
        if (rc.decode_bit(prob) == 0) {
            prob = bin_update_hit(prob);
            found_ = one;
            uint8_t sym = one->symbol;
            update_bin();
            return sym;
        }
        prob = bin_update_miss(prob);
        init_esc_ = kExpEscape[prob >> 10];
        open.fill(1);
        open[one->symbol] = 0;
        prev_success_ = 0;
    }
    for (;;) {
        State* ps[256];
        unsigned num_masked = min_ctx_->num_stats;
        do {
            order_fall_++;
            if (!min_ctx_->suffix) return -1;
            min_ctx_ = ctx(min_ctx_->suffix);
        } while (min_ctx_->num_stats == num_masked);
        if (min_ctx_->num_stats < num_masked) return -2;
        uint32_t hi = 0;
        const unsigned num = min_ctx_->num_stats - num_masked;
        State* s = stats(min_ctx_);
        unsigned n = 0;
        for (unsigned left = min_ctx_->num_stats; n != num; ++s) {
            if (left-- == 0) return -2;
            unsigned o = open[s->symbol];  // without a branch: this loop is hot
            hi += s->freq & (0u - o);
            ps[n] = s;
            n += o;
        }
        uint32_t freq_sum;
        See* see = make_esc_freq(num_masked, freq_sum);
        freq_sum += hi;
        uint32_t count = rc.threshold(freq_sum);
        if (count < hi) {
            unsigned k = 0;
            for (hi = 0; (hi += ps[k]->freq) <= count; ++k) {
            }
            s = ps[k];
            rc.decode(hi - s->freq, s->freq);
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

}  // namespace ombix::ppmd
