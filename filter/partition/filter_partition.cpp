// The partition entry: octree, distribution and collection in the order and
// with the allocations the driver needs.
#include "filter/partition/filter_partition.h"

#include <cstdint>

#include "filter/core/filter_log.h"
#include "filter/partition/filter_distribute.h"
#include "filter/partition/filter_octree.h"
#include "filter/partition/filter_subvolume.h"

namespace {

int fail(const char* message) {
    log_message(LOG_ERROR, "%s", message);
    return 1;
}

}  // namespace

int partition_mesh(mesh_model& model, int64_t n_layer) {
    if (create_tree_struct(n_layer, model.min, model.max, model.m_tree_size, model.m_tree) != 0)
        return fail("create_tree_struct error.\n");
    if (model.m_tree_size < model.m_nvolumes || model.m_tree.size() != static_cast<uint64_t>(model.m_tree_size))
        return fail("create_tree_struct error.\n");

    if (allocate(model.m_octree, model.m_nelements, "m_octree") != 0 ||
        allocate(model.m_node_leaf, model.m_nnodes, "m_octree") != 0)
        return 1;
    if (allocate(model.m_elems_per_subvolume, model.m_nvolumes, "m_elems_per_subvolume") != 0)
        return 1;
    if (distribution_unstructure(model) != 0)
        return fail("distribution_unstructure error.\n");
    release(model.m_node_leaf);

    model.prov_len_e = 0;
    for (int32_t count : model.m_elems_per_subvolume)
        model.prov_len_e += count;

    if (allocate(model.m_conns_per_subvolume, model.m_nvolumes, "m_nodes_per_subvolume") != 0 ||
        allocate(model.m_nodes_per_subvolume, model.m_nvolumes, "m_nodes_per_subvolume") != 0)
        return 1;
    model.prov_len = model.m_nnodes;
    if (allocate(model.m_subvolume_nodes, model.prov_len, "m_subvolume_trans") != 0 ||
        allocate(model.m_subvolume_trans, model.prov_len, "m_subvolume_trans") != 0)
        return 1;
    // A mixed-type mesh gets its element lists too: the writers read them
    // instead of looking for the sub-volume's elements in m_octree.
    if (allocate(model.m_subvolume_elems, model.prov_len_e, "m_subvolume_elems") != 0)
        return 1;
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

