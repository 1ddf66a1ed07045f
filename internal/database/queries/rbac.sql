-- name: GetRoleByName :one
-- pool: read-only
SELECT id, name, description, created_at
FROM roles
WHERE name = $1;

-- name: AssignRoleToUser :one
INSERT INTO user_roles (user_id, role_id, assigned_by)
VALUES ($1, $2, $3)
ON CONFLICT (user_id, role_id) DO NOTHING
RETURNING id, user_id, role_id, assigned_at, assigned_by;

-- name: GetUserRoles :many
-- pool: read-only
SELECT r.id, r.name, r.description, r.created_at
FROM roles r
JOIN user_roles ur ON ur.role_id = r.id
WHERE ur.user_id = $1
ORDER BY r.name;

-- name: GetUserPermissions :many
-- pool: read-only
SELECT DISTINCT p.name, p.resource, p.action, p.description
FROM users u
JOIN user_roles ur ON ur.user_id = u.id
JOIN role_permissions rp ON rp.role_id = ur.role_id
JOIN permissions p ON p.id = rp.permission_id
WHERE u.id = $1 AND u.deleted_at IS NULL AND u.is_blocked = FALSE
ORDER BY p.resource, p.action;

-- name: ListRoles :many
SELECT id, name, description, created_at
FROM roles
ORDER BY name;

-- name: RevokeRoleFromUser :one
DELETE FROM user_roles
WHERE user_id = $1 AND role_id = $2
RETURNING id, user_id, role_id, assigned_at, assigned_by;

-- name: ListRoleAssignments :many
SELECT u.email, r.name AS role
FROM user_roles ur
JOIN users u ON u.id = ur.user_id
JOIN roles r ON r.id = ur.role_id
WHERE u.deleted_at IS NULL
ORDER BY u.email, r.name;
