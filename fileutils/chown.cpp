// The chown applet: changes the owner and group of files and trees.
#include "fileutils/fileutils.h"

namespace {
enum : uint32_t { opt_R = 1u << 0, opt_h = 1u << 1 };

struct chown_request {
    uid_gid_pair ids;
    bool no_follow; // -h
};

int change_owner(const char* path, struct stat* st, void* request, int depth)
{
    const auto* req = static_cast<const chown_request*>(request);
    // A link met inside the tree is changed itself, never followed: a link
    // planted in a user's tree must not hand its target to that user.
    bool link_itself = req->no_follow || (depth > 0 && S_ISLNK(st->st_mode));
    struct stat target;
    if (!link_itself && S_ISLNK(st->st_mode) && stat(path, &target) == 0)
        st = &target; // the ids left as they are are the target's
    uid_t uid = req->ids.uid == uint32_t(-1) ? st->st_uid : req->ids.uid;
    gid_t gid = req->ids.gid == uint32_t(-1) ? st->st_gid : req->ids.gid;
    if ((link_itself ? lchown(path, uid, gid) : chown(path, uid, gid)) < 0) {
        kx_simple_perror_msg(path);
        return 0;
    }
    return 1;
}
} // namespace

int chown_main(int argc, char** argv)
{
    opt_complementary = "-2";
    uint32_t opts = getopt32(argv, "Rh");
    chown_request req{};
    parse_chown_usergroup_or_die(&req.ids, argv[optind]);
    req.no_follow = opts & opt_h;
    unsigned walk = WALK_DEPTH_FIRST | ((opts & opt_R) ? unsigned(WALK_RECURSE) : 0u);
    int status = 0;
    for (int i = optind + 1; i < argc; ++i)
        if (!recursive_action(argv[i], walk, change_owner, change_owner, &req, 0))
            status = 1;
    return status;
}
