// The partition entry: octree, distribution and collection in the order and
// with the allocations the driver needs.
#include "filter/partition/filter_partition.h"

#include <cstdint>
#include <cmath>
#include <cstring>
#include <limits>

#include "filter/core/filter_log.h"
#include "filter/core/filter_parallel.h"
#include "filter/partition/filter_distribute.h"
#include "filter/partition/filter_octree.h"
#include "filter/partition/filter_subvolume.h"

namespace {

int fail(const char* message) {
    log_message(LOG_ERROR, "%s", message);
    return 1;
}

}  // namespace

locate_view view_of_coords(const mesh_model& model, const mesh_form& form) {
    locate_view view;
    view.form = form;
    for (int a = 0; a < 3; ++a) {
        view.min[a] = model.min[a];
        view.max[a] = model.max[a];
    }
    return view;
}

int partition_mesh(mesh_model& model, int64_t n_layer) {
    return partition_mesh(model, n_layer, view_of_coords(model));
}

int partition_mesh(mesh_model& model, int64_t n_layer, const locate_view& view) {
    model.m_form = view.form;
    if (create_tree_struct(n_layer, view.min, view.max, model.m_tree_size, model.m_tree) != 0)
        return fail("create_tree_struct error.\n");
    if (model.m_tree_size < model.m_nvolumes || model.m_tree.size() != static_cast<uint64_t>(model.m_tree_size))
        return fail("create_tree_struct error.\n");

    // Every element's leaf is written by the thread that locates it, which
    // first touches its pages.
    if (allocate_untouched(model.m_octree, model.m_nelements, "m_octree") != 0)
        return 1;
    if (allocate(model.m_elems_per_subvolume, model.m_nvolumes, "m_elems_per_subvolume") != 0)
        return 1;
    // Grid cells are located by their first corner, found from the grid's
    // dimensions; every other mesh by the first node of its connectivity.
    const mesh_form& form = view.form;
    if (form.grid) {
        if (distribution_structure(model, n_layer, form, view.on_indices) != 0)
            return fail("distribution_structure error.\n");
    } else if (distribution_unstructure(model, n_layer, form.mixed, view.blocks) != 0) {
        return fail("distribution_unstructure error.\n");
    }
    // The element lists hold what the leaves told: their memory goes to the
    // node lists below rather than staying to the end of the pass.
    release(model.m_octree);

    model.prov_len_e = 0;
    for (int32_t count : model.m_elems_per_subvolume)
        model.prov_len_e += count;

    if (allocate(model.m_conns_per_subvolume, model.m_nvolumes, "m_nodes_per_subvolume") != 0 ||
        allocate(model.m_nodes_per_subvolume, model.m_nvolumes, "m_nodes_per_subvolume") != 0)
        return 1;
    model.prov_len = model.m_nnodes;
    // Several sub-volumes are collected in parallel, and each thread first
    // touches the pages of the places it fills; lists that outgrow this
    // first storage then leave it without its pages ever made. One
    // sub-volume is numbered in one piece (on one thread, or by the team in
    // ranges of nodes): its pages are made beforehand, by all of them.
    auto allocate_list = [&](model_array<int32_t>& v) {
        return model.m_nvolumes == 1 ? allocate(v, model.prov_len, "m_subvolume_trans")
                                     : allocate_untouched(v, model.prov_len, "m_subvolume_trans");
    };
    if (allocate_list(model.m_subvolume_nodes) != 0 || allocate_list(model.m_subvolume_trans) != 0)
        return 1;
    // A mixed-type mesh gets its element lists too: the writers read them
    // instead of looking for the sub-volume's elements in m_octree. Every
    // other mesh writes all of them as the distribution made them, so they
    // move there whole rather than being copied.
    if (form.grid || !form.mixed) {
        release(model.m_subvolume_elems);
        model.m_subvolume_elems.swap(model.m_subvolume_elemlist);
    } else if (allocate(model.m_subvolume_elems, model.prov_len_e, "m_subvolume_elems") != 0) {
        return 1;
    }
    // The writers number each sub-volume's nodes from its own list, so no
    // mesh-wide m_nodes_trans is needed; the node flags serve only the
    // collection of a single sub-volume.
    if (model.m_nvolumes == 1 && allocate(model.m_nodeflag, model.m_nnodes, "m_nodes_trans & m_nodeflag") != 0)
        return 1;

    log_message(LOG_INFO, "|||| set sub-volume informations start.\n");
    // In parallel, with the result of count_in_subvolume sub-volume after
    // sub-volume.
    int64_t rank_nodes = 0;
    int64_t rank_elems = 0;
    if (collect_subvolumes(model, rank_nodes, rank_elems) != 0)
        return fail("count_in_subvolume error.\n");
    log_message(LOG_INFO, "     rank_nodes  : %lld, rank_elems  : %lld\n", static_cast<long long>(rank_nodes),
                static_cast<long long>(rank_elems));
    log_message(LOG_INFO, "|||| set sub-volume informations end.\n");

    release(model.m_nodeflag);
    release(model.m_subvolume_elemlist);
    release(model.m_subvolume_elemlist_start);
    if (rank_nodes > 0 && rank_nodes < model.prov_len) {
        if (realloc_work(model, static_cast<uint64_t>(rank_nodes)) != 0)
            return fail("realloc_work error.\n");
        model.prov_len = rank_nodes;
    }
    return 0;
}


int set_extents_from_nodes(mesh_model& model) {
    const int64_t nvolumes = model.m_nvolumes;
    if (static_cast<int64_t>(model.m_nodes_per_subvolume.size()) < nvolumes || model.m_tree_size < nvolumes ||
        static_cast<int64_t>(model.m_tree.size()) < model.m_tree_size) {
        log_message(LOG_ERROR, "the node lists of %lld sub-volumes are missing.\n", static_cast<long long>(nvolumes));
        return 1;
    }
    model_array<int64_t> offset;
    model_array<float> box;  // min x, y, z, max x, y, z per sub-volume
    model_array<int> failed;
    if (!try_allocate(offset, nvolumes + 1) || !try_allocate(box, 6 * nvolumes) || !try_allocate(failed, nvolumes))
        return fail("can not allocate memory(m_value_min&max).\n");
    for (int64_t m = 0; m < nvolumes; ++m)
        offset[m + 1] = offset[m] + model.m_nodes_per_subvolume[m];
    if (offset[nvolumes] > static_cast<int64_t>(model.m_subvolume_nodes.size())) {
        log_message(LOG_ERROR, "the node lists hold %lld entries, the sub-volumes %lld.\n",
                    static_cast<long long>(model.m_subvolume_nodes.size()), static_cast<long long>(offset[nvolumes]));
        return 1;
    }
    const int32_t* nodes = model.m_subvolume_nodes.data();
    const float* xyz = model.m_coords.data();
    const int64_t nnodes = model.m_nnodes;
    // Each sub-volume takes the box of its nodes' coordinates where they
    // lie, as find_bounding_box would of a copy of them: values that are not
    // finite take no part, and an axis without any has no extent. One
    // without nodes keeps the empty box.
#pragma omp parallel for schedule(static)
    for (int64_t m = 0; m < nvolumes; ++m) {
        float* lo = &box[6 * m];
        float* hi = lo + 3;
        for (int a = 0; a < 3; ++a) {
            lo[a] = 3.4028235e38f;
            hi[a] = 1.1754944e-38f;
        }
        const int64_t count = offset[m + 1] - offset[m];
        if (count == 0)
            continue;
        constexpr float k_inf = std::numeric_limits<float>::infinity();
        float l[3] = {k_inf, k_inf, k_inf};
        float h[3] = {-k_inf, -k_inf, -k_inf};
        for (int64_t k = 0; k < count; ++k) {
            const int64_t g = nodes[offset[m] + k];
            if (g < 0 || g >= nnodes) {
                failed[m] = 2;
                break;
            }
            for (int a = 0; a < 3; ++a) {
                const float v = xyz[3 * g + a];
                if (!std::isfinite(v))
                    continue;
                if (v < l[a])
                    l[a] = v;
                if (v > h[a])
                    h[a] = v;
            }
        }
        if (failed[m] != 0)
            continue;
        for (int a = 0; a < 3; ++a) {
            lo[a] = l[a] <= h[a] ? l[a] : 0.0f;
            hi[a] = l[a] <= h[a] ? h[a] : 0.0f;
        }
    }
    const int64_t bad = first_failure(failed);
    if (bad < nvolumes) {
        log_message(LOG_ERROR, "sub-volume %lld lists a node outside the %lld nodes.\n",
                    static_cast<long long>(bad + 1), static_cast<long long>(nnodes));
        return 1;
    }
    for (int64_t m = 0; m < nvolumes; ++m) {
        octree_node& leaf = model.m_tree[static_cast<size_t>(subvolume_leaf(model, m))];
        std::memcpy(leaf.min, &box[6 * m], 3 * sizeof(float));
        std::memcpy(leaf.max, &box[6 * m + 3], 3 * sizeof(float));
    }
    return 0;
}
