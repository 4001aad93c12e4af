#pragma once
// The platform services the core runs on, handed to run() in one bundle: the real Linux
// ones in the product, fakes with fault switches in tests. Each service header says which
// thread calls it and what it may block on.
namespace dorima {

struct Platform {};

Platform linux_platform();

} // namespace dorima
