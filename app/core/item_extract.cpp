/*
 * Extracts chosen nodes of a listed archive and works out where each one landed. extract_nodes
 * takes the layout from node_layout, then loops: open the reader if needed, extract, and on a
 * password error ask and try again. The layout decides both the prefix stripped while writing and
 * the paths returned, so the two must stay in step.
 */
#include "app/core/item_extract.hpp"

#include <algorithm>

#include "app/core/browse.hpp"
#include "app/core/job_work.hpp"
#include "app/core/prefs.hpp"
#include "engine/extract/output.hpp"

namespace ombix::app::jobs {

NodeLayout node_layout(const ArchiveListing& l, std::span<const uint32_t> nodes) {
    NodeLayout out;
    if (nodes.empty()) return out;
    const auto& tree = l.tree.nodes;
    // The node numbers index the tree unchecked here; extract_nodes tests them before it calls.
    uint32_t parent = tree[nodes.front()].parent;
    for (uint32_t n : nodes)
        if (tree[n].parent != parent) return out;
    out.siblings = true;
    // Children of the root are siblings too, but have no prefix to strip.
    if (parent != 0 && parent != TreeNode::kNone)
        out.strip_prefix = std::string(Tree::node_path(tree, l.table, parent));
    return out;
}

Result<std::vector<fs::path>> extract_nodes(ExtractSource& source, std::span<const uint32_t> nodes,
                                            const fs::path& dest, const PasswordAsk& ask, const Opener& open) {
    if (!source.listing) return fail(EngineError::cancelled());
    const ArchiveListing& l = *source.listing;
    for (uint32_t n : nodes)
        if (n >= l.tree.nodes.size()) return fail(EngineError::unsupported("no such item"));
    const NodeLayout layout = node_layout(l, nodes);
    const std::optional<std::vector<uint8_t>> quarantine = output::read_quarantine(source.archive);
    // Opened once; a retry gives the same reader the new password.
    std::optional<Result<ArchiveReaderPtr>> reader;
    for (;;) {
        const bool merge = prefs::bool_or(prefs::key::kMergeAppleDouble, prefs::kDefaultMergeAppleDouble);
        std::vector<uint32_t> entries = browse::entries_for_nodes(l, nodes, merge);
        // A folder selected together with something inside it can yield an entry twice; sorting
        // first lets unique remove the repeats. The list is rebuilt each round because it is moved
        // into the options.
        std::sort(entries.begin(), entries.end());
        entries.erase(std::unique(entries.begin(), entries.end()), entries.end());

        // True on the first round and after a failed open; a reader that opened is kept.
        if (!reader || !*reader) {
            OpenOptions oo = prefs::open_options(source.password);
            reader = open ? open(source.archive, oo) : archive::open(source.archive, oo);
        }
        Status status = *reader ? Status() : Status(fail(reader->error()));
        if (*reader) {
            ExtractOptions options;
            options.selection = std::move(entries);
            options.quarantine = quarantine;
            options.strip_prefix = layout.strip_prefix;
            options.restore_permissions = true;
            options.merge_appledouble = merge;
            // A retry may meet files written by the round that failed, and replaces them.
            options.policy = ConflictPolicy::Replace;
            Progress progress(source.cancel, nullptr);
            auto outcome = (**reader)->extract(dest, options, progress);
            if (!outcome) status = fail(outcome.error());
        }
        if (status) {
            reader.reset();
            std::vector<fs::path> items;
            items.reserve(nodes.size());
            // With a/b/x and a/b/y the prefix is a/b and the results are dest/x and dest/y; a/x
            // and c/y keep their full paths.
            for (uint32_t n : nodes)
                items.push_back(dest / std::string(layout.siblings ? Tree::node_name(l.tree.nodes, l.table, n)
                                                                   : Tree::node_path(l.tree.nodes, l.table, n)));
            return items;
        }
        const EngineError& e = status.error();
        if (!is_password_error(e) || source.cancel.is_set()) return fail(e);
        std::optional<std::string> answer = ask ? ask(e.is(EngineError::Kind::WrongPassword)) : std::nullopt;
        // The flag is tested again because the user may close the window while the question waits.
        if (!answer || source.cancel.is_set()) return fail(EngineError::cancelled());
        source.password = std::move(answer);
        // If the open itself failed there is no reader to tell; the next open takes the password
        // from source.
        if (*reader) (**reader)->set_password(source.password);
    }
}

}  // namespace ombix::app::jobs
