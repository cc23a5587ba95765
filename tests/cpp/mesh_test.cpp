// Mesh value semantics, error messages, the checked copy and the checked position read.
#include "core/mesh.hpp"

#include <gtest/gtest.h>

#include "core/fault.hpp"

namespace corvane {
namespace {

TEST(MeshError, MessagesSubstituteFieldsInOrder) {
    EXPECT_EQ(message(MeshError::non_manifold_edge(3, 9)),
              "non-manifold edge between vertices 3 and 9 (shared by >2 faces)");
    EXPECT_EQ(message(MeshError::non_manifold_vertex(4)), "non-manifold vertex 4 (bowtie topology)");
    EXPECT_EQ(message(MeshError::empty_mesh()), "empty mesh: no vertices or faces provided");
    EXPECT_EQ(message(MeshError::invalid_index(7, 2, 5)), "invalid index 7 in face 2 (vertex count: 5)");
}

TEST(Mesh, DegenerateContentIsKeptAndCopiesAreIndependent) {
    Mesh empty;
    EXPECT_EQ(empty.vertex_count(), 0u);
    EXPECT_EQ(empty.face_count(), 0u);

    // A repeated-index triangle and an unreferenced vertex are legal.
    Mesh m({{0, 0, 0}, {1, 0, 0}, {5, 5, 5}}, {{0, 0, 0}, {0, 1, 0}});
    Mesh copy = m;
    copy.positions_mut()[0].x = 42.0;
    copy.indices_mut()[0][1] = 1;
    EXPECT_EQ(m.positions()[0].x, 0.0);
    EXPECT_EQ(m.indices()[0], (Triangle{0, 0, 0}));
    EXPECT_EQ(m.vertex_count(), 3u);
}

TEST(Mesh, CheckedCopyReportsFirstOffendingFace) {
    Mesh ok({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}, {2, 1, 0}});
    auto copy = copy_checked(ok);
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(copy->indices()[1], (Triangle{2, 1, 0}));
    EXPECT_EQ(copy->positions()[2], (Vec3{0, 1, 0}));

    Mesh bad({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}, {0, 1, 9}, {7, 0, 0}});
    auto fail = copy_checked(bad);
    ASSERT_FALSE(fail.has_value());
    EXPECT_EQ(message(fail.error()), "invalid index 9 in face 1 (vertex count: 3)");

    // With no vertices, any index is out of range.
    auto none = copy_checked(Mesh({}, {{0, 0, 0}}));
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(message(none.error()), "invalid index 0 in face 0 (vertex count: 0)");

    // The check without a copy finds the same face and index.
    EXPECT_FALSE(find_invalid_index(ok).has_value());
    ASSERT_TRUE(find_invalid_index(bad).has_value());
    EXPECT_EQ(message(*find_invalid_index(bad)), "invalid index 9 in face 1 (vertex count: 3)");
}

TEST(Mesh, CheckedPositionRaisesInternalFault) {
    std::vector<Vec3> p{{1, 2, 3}};
    EXPECT_EQ(checked_position(p, 0), (Vec3{1, 2, 3}));
    EXPECT_THROW(checked_position(p, 1), InternalFault);
}

}  // namespace
}  // namespace corvane
