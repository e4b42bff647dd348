#pragma once
// The descriptor fields in the order the personalization patches them.

#include "firmware/personalize.h"
#include "jobs/params.h"

inline PatchTexts PatchTextsOf(const DescriptorParams &p)
{
    return {p.ManufacturerEdit, p.ManufacturerEdit1, p.DevNameEdit, p.DevNameEdit1, p.VidEdit,       p.VidEdit1,
            p.PIDEdit,          p.PIDEdit1,          p.FeedBackEdit, p.FeedBackEdit1, p.FeedBackEdit2, p.FeedBackEdit2};
}
