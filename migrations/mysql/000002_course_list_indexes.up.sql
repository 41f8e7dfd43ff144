-- The course list reads its pages newest first by id. An index on the
-- soft-delete column alone selects nearly every row, and with it the
-- optimizer merged indexes and sorted the whole match; these keep the
-- matching rows in id order, for the page, its count and the keyset step.
DROP INDEX idx_courses_deleted_at ON courses;
DROP INDEX idx_courses_teacher_sn ON courses;
CREATE INDEX idx_courses_state_deleted_at_id ON courses (state, deleted_at, id);
CREATE INDEX idx_courses_teacher_sn_state_deleted_at_id ON courses (teacher_sn, state, deleted_at, id);
