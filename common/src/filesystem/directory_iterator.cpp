#include "filesystem/filesystem.h"

namespace tarnex::filesystem {

recursive_directory_iterator::recursive_directory_iterator(base_filesystem& fs, const path& start, std::error_code& ec)
    : fs_(fs), ec_(ec) {
    enter(start);
}

recursive_directory_iterator& recursive_directory_iterator::operator++() {
    if (at_end())
        return *this;
    // The caller has seen the error by now; the walk does not go on past it.
    if (ec_) {
        finish();
        return *this;
    }
    advance();
    return *this;
}

void recursive_directory_iterator::finish() {
    // Copies share the traversal: emptying it ends them all and closes the listings.
    if (todo_)
        todo_->stack.clear();
    todo_.reset();
}

void recursive_directory_iterator::enter(const path& directory) {
    std::unique_ptr<base_directory> listing = fs_.open_directory(directory, ec_);
    if (ec_ || !listing)
        return;
    lastEntered_ = directory;
    if (!todo_)
        todo_ = std::make_shared<rdi_todo>();
    // The placeholder name is replaced by the first entry before anyone sees it.
    todo_->stack.push_back({std::move(listing), directory_entry{&fs_, directory / "NULL"}});
    advance();
}

void recursive_directory_iterator::advance() {
    if (todo_->pendingDescend) {
        todo_->pendingDescend = false;
        const path directory = todo_->stack.back().entry.path;
        enter(directory);
        return;
    }
    if (advanceInFrame() || ec_ || at_end())
        return;
    while (todo_->stack.back().listing->finished()) {
        todo_->stack.pop_back();
        if (todo_->stack.empty()) {
            finish();
            return;
        }
        if (advanceInFrame() || ec_ || at_end())
            return;
    }
}

bool recursive_directory_iterator::advanceInFrame() {
    rdi_todo::frame& top = todo_->stack.back();
    std::string name;
    if (!top.listing->advance(ec_, name)) {
        if (ec_)
            finish();
        return false;
    }
    top.entry.replace_filename(path::fromAbstractPath(name));
    file_status st = fs_.symlink_status(top.entry.path, ec_);
    if (ec_) {
        finish();
        return false;
    }
    todo_->pendingDescend = st.type == file_type::directory;
    return true;
}

} // namespace tarnex::filesystem
